#include "tessal/engine/bridges/UndirectedGraph.h"

UndirectedGraph::UndirectedGraph(int32_t vertices)
    : _vertices(vertices > 0 ? vertices : 0), _adjacency(static_cast<size_t>(_vertices)) {}

void UndirectedGraph::addEdge(int32_t v, int32_t w) {
    if (v < 0 || w < 0 || v >= _vertices || w >= _vertices) {
        return;
    }
    _adjacency[static_cast<size_t>(v)].push_back(w);
    _adjacency[static_cast<size_t>(w)].push_back(v);
}

bool UndirectedGraph::isCyclic() const {
    std::vector<bool> visited(static_cast<size_t>(_vertices), false);
    for (int32_t v = 0; v < _vertices; ++v) {
        if (!visited[static_cast<size_t>(v)] && isCyclicFrom(v, -1, visited)) {
            return true;
        }
    }
    return false;
}

// Depth-first; at most 128 groups per bridge, but many bridges may share the
// graph, so the depth is bounded by the number of distinct groups.
bool UndirectedGraph::isCyclicFrom(int32_t v, int32_t parent, std::vector<bool>& visited) const {
    visited[static_cast<size_t>(v)] = true;
    for (int32_t w : _adjacency[static_cast<size_t>(v)]) {
        if (!visited[static_cast<size_t>(w)]) {
            if (isCyclicFrom(w, v, visited)) {
                return true;
            }
        } else if (w != parent) {
            return true;
        }
    }
    return false;
}
