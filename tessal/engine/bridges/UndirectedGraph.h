#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The graph of the bridge loop test: vertices 0..n-1, adjacency lists in the
// order the edges were added (an edge added twice is stored twice).
class UndirectedGraph {
public:
    UndirectedGraph() = default;
    explicit UndirectedGraph(int32_t vertices);
    ~UndirectedGraph() = default;

    // Appends w to v's list, then v to w's.
    void addEdge(int32_t v, int32_t w);

    // True when the graph holds a cycle. Parents are compared by vertex, not
    // by edge, so two copies of one edge count as a cycle: two bridges that
    // share two groups form a loop.
    bool isCyclic() const;

private:
    bool isCyclicFrom(int32_t v, int32_t parent, std::vector<bool>& visited) const;

    int32_t _vertices = 0;
    std::vector<std::vector<int32_t>> _adjacency;
};
