/*
 * Base behaviour of a datagram connection: setters keep their values in plain members, with a null
 * text stored as an empty string through textOf, and the two switches are atomics. Operations only
 * a concrete transport can do answer -1 or 0 here (receiveOnce, the descriptors, the drop count).
 * enqueueBatch falls back to one virtual enqueue per packet, so a subclass that implements only
 * enqueue still takes batches. Additional addresses are only collected and read back here;
 * UdpSocketConnection::start resolves them.
 */
#include "tessal/transport/udp/IDatagramSocketConnection.h"

namespace {

// Building a std::string from a null pointer is undefined, so null is mapped to an empty string
// here.
std::string textOf(const char* text) {
    return text != nullptr ? std::string(text) : std::string();
}

}  // namespace

IDatagramSocketConnection::IDatagramSocketConnection(const char* constructionName, int queueKind,
                                                     IPacketReceiver* receiver, uint64_t connectionId)
    : _constructionName(constructionName != nullptr ? constructionName : "?"),
      _queueKind(queueKind),
      _receiver(receiver),
      _connectionId(connectionId) {
    // A subclass may set its own tag afterwards; UdpSocketConnection replaces this one with "udp."
    // plus the same name.
    setLogTag("dgs." + _constructionName);
}

IDatagramSocketConnection::~IDatagramSocketConnection() = default;

void IDatagramSocketConnection::setLogTag(const std::string& tag) {
    // substr keeps the first 255 characters; a shorter tag is left as it is.
    _logTag = tag.substr(0, 255);
}

void IDatagramSocketConnection::setNicName(const char* name) {
    _nicName = textOf(name);
}

void IDatagramSocketConnection::setRxAddress(const char* address) {
    _rxAddress = textOf(address);
}

void IDatagramSocketConnection::setRxPort(int port) {
    _rxPort = port;
}

void IDatagramSocketConnection::setTxAddress(const char* address) {
    _txAddress = textOf(address);
}

void IDatagramSocketConnection::setTxPort(int port) {
    _txPort = port;
}

void IDatagramSocketConnection::setTxPriority(int priority) {
    _txPriority = priority;
}

void IDatagramSocketConnection::setTtl(int ttl) {
    _ttl = ttl;
}

void IDatagramSocketConnection::setMulticastRejoinSecs(int secs) {
    _multicastRejoinSecs = secs;
}

void IDatagramSocketConnection::setTxBufferOffset(uint64_t offset) {
    _txBufferOffset = offset;
}

void IDatagramSocketConnection::setUserTag(uint16_t tag) {
    _userTag = tag;
}

uint16_t IDatagramSocketConnection::getUserTag() {
    return _userTag;
}

void IDatagramSocketConnection::setName(const char* name) {
    _name = textOf(name);
}

std::string IDatagramSocketConnection::getName() {
    return _name;
}

int IDatagramSocketConnection::receiveOnce(IDatagramSink*, int32_t) {
    return -1;
}

void IDatagramSocketConnection::setTxEnabled(bool enabled) {
    _txEnabled.store(enabled);
}

void IDatagramSocketConnection::setRxEnabled(bool enabled) {
    _rxEnabled.store(enabled);
}

std::string IDatagramSocketConnection::describe() {
    return _rxAddress + ":" + std::to_string(_rxPort) + "/" + _txAddress + ":" + std::to_string(_txPort);
}

int IDatagramSocketConnection::getRxSocket() {
    return -1;
}

int IDatagramSocketConnection::getTxSocket() {
    return -1;
}

void IDatagramSocketConnection::addAdditionalAddress(const char* address, int port) {
    AdditionalAddress entry;
    entry.address = textOf(address);
    entry.port = port;
    _additionalAddresses.push_back(std::move(entry));
}

void IDatagramSocketConnection::getAdditionalAddresses(std::vector<std::pair<std::string, int>>& out) {
    out.clear();
    for (const auto& entry : _additionalAddresses) {
        out.emplace_back(entry.address, entry.port);
    }
}

bool IDatagramSocketConnection::isOwnTxAddress(const char* address) {
    // _txAddress starts out empty, so without this test an empty query would match a connection
    // with no transmit address.
    if (address == nullptr || address[0] == '\0') {
        return false;
    }
    if (_txAddress == address) {
        return true;
    }
    for (const auto& entry : _additionalAddresses) {
        if (entry.address == address) {
            return true;
        }
    }
    return false;
}

uint64_t IDatagramSocketConnection::getDropCount() {
    return 0;
}

// Packets go one by one in array order through the virtual enqueue, so the subclass's ownership
// rule applies to each packet.
void IDatagramSocketConnection::enqueueBatch(IPooledPacket* const* packets, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        enqueue(packets[i]);
    }
}
