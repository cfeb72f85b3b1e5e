/*
 * Files the packets of one sub by rstid and puts each result stream in frame order.
 * SubResults::addPacket picks or creates the RecvStream for the packet's rstid and passes the
 * packet on, and RecvStream updates its completion state with each packet filed. Packets may
 * arrive out of order; takeReadyPackets hands on just the run without a gap.
 * SubResults::isComplete then relies on the stream with the highest rstid, which must be complete
 * and carry the last-result mark.
 */
#include "sub_results.h"

#include <algorithm>

#include "json_util.h"
#include "string_util.h"

void RecvStream::addPacket(const android::StrongRef<RecvPacket>& packet, const std::string& text) {
    if (!packet) {
        return;
    }
    if (packet->isBos()) {
        sub = packet->getSub();
        // Whether an "iat" stream has text is judged by its first-frame packet alone; the text of
        // later packets does not change it.
        if (sub == "iat") {
            textPresent = !isTextEmpty(text);
        }
    }
    const int32_t frameId = packet->getFrameId();
    if (packet->isEos()) {
        endFrameId = frameId;
    }
    // Behind every packet whose frame id is not greater: equal ids keep arrival order.
    auto position =
        std::upper_bound(packets.cbegin(), packets.cend(), frameId,
                         [](int32_t id, const android::StrongRef<RecvPacket>& p) { return id < p->getFrameId(); });
    packets.insert(position, packet);
    // The end frame's id serves as the expected number of packets: if end frame 3 arrives after
    // frame 1, two packets are held and the stream stays incomplete until frame 2 is filed.
    complete = endFrameId > 0 && static_cast<size_t>(endFrameId) == packets.size() && packets.back()->isEos();
}

std::vector<android::StrongRef<RecvPacket>> RecvStream::takeReadyPackets() {
    std::vector<android::StrongRef<RecvPacket>> ready;
    // Frame ids start at 1, so frame n belongs at index n - 1. With frames 1 and 3 filed, a call
    // returns frame 1 and sets nextFrameId to 2; once frame 2 is in, the next call returns 2 and 3
    // and sets it to 4.
    size_t i = static_cast<size_t>(nextFrameId - 1);
    while (i < packets.size() && packets[i]->getFrameId() == static_cast<int32_t>(i + 1)) {
        ready.push_back(packets[i]);
        ++i;
    }
    nextFrameId += static_cast<int32_t>(ready.size());
    return ready;
}

bool RecvStream::isLastResult() {
    // Only a positive answer is remembered; a negative one is worked out again, since a later
    // packet may become the last.
    if (lastResult) {
        return true;
    }
    if (packets.empty()) {
        lastResult = false;
        return false;
    }
    const android::StrongRef<RecvPacket>& last = packets.back();
    if (last->isEos() && last->getArg("lrst") == "1") {
        lastResult = true;
        return true;
    }
    return false;
}

bool RecvStream::isTextEmpty(const std::string& text) {
    Json::Value root;
    // The type checks come before each lookup because jsoncpp rejects a lookup by key on a value
    // that is neither an object nor null.
    if (!JsonUtil::parse(text, root) || !root.isObject()) {
        return true;
    }
    const Json::Value& textValue = root["text"];
    if (!textValue.isObject() || !textValue["ws"].isArray()) {
        return true;
    }
    std::string words;
    for (const Json::Value& ws : textValue["ws"]) {
        if (!ws.isObject() || !ws["cw"].isArray() || ws["cw"].empty()) {
            continue;
        }
        // Only the first candidate of each word entry counts:
        // {"text":{"ws":[{"cw":[{"w":"hi"}]}]}} yields "hi", so the text is not empty.
        const Json::Value& cw = ws["cw"][0];
        if (cw.isObject() && cw["w"].isString()) {
            words += cw["w"].asString();
        }
    }
    return words.empty();
}

bool SubResults::addPacket(const android::StrongRef<RecvPacket>& packet, const std::string& text) {
    if (!packet) {
        return false;
    }
    const std::string packetSub = packet->getSub();
    // The first packet with a non-empty sub fixes the sub of this object.
    if (!sub.empty() && sub != packetSub) {
        return false;
    }
    if (sub.empty()) {
        sub = packetSub;
    }
    if (sub == "iat") {
        // Follows the packet filed last, so a later one without the value "1" turns it off again.
        wpgs = packet->getArg("wpgs") == "1";
    }
    const int32_t rstId = StringUtil::toInt(packet->getRstId());
    addRstId(rstId);
    // The reference is to the map's own slot, so assigning the new stream below also stores it.
    android::StrongRef<RecvStream>& stream = recvStreams[rstId];
    if (!stream) {
        stream = new RecvStream();
    }
    stream->addPacket(packet, text);
    return true;
}

void SubResults::addRstId(int32_t rstId) {
    rstIds.insert(std::upper_bound(rstIds.cbegin(), rstIds.cend(), rstId), rstId);
}

android::StrongRef<RecvStream> SubResults::getRecvStream(int32_t rstId) const {
    const auto found = recvStreams.find(rstId);
    return found != recvStreams.cend() ? found->second : android::StrongRef<RecvStream>();
}

std::vector<android::StrongRef<RecvStream>> SubResults::getRecvStreams() const {
    std::vector<android::StrongRef<RecvStream>> out;
    for (const auto& entry : recvStreams) {
        out.push_back(entry.second);
    }
    return out;
}

std::vector<int32_t> SubResults::getRstIdsWithText() const {
    std::vector<int32_t> out;
    for (auto it = rstIds.rbegin(); it != rstIds.rend(); ++it) {
        // addRstId can be called on its own, so an id here need not have a stream.
        const auto found = recvStreams.find(*it);
        if (found != recvStreams.cend() && found->second->hasText()) {
            out.push_back(*it);
        }
    }
    return out;
}

bool SubResults::isComplete() {
    if (complete) {
        return true;
    }
    if (rstIds.empty()) {
        return false;
    }
    const int32_t last = rstIds.back();
    // A highest rstid of 0 skips the count comparison and leaves the decision to that stream
    // alone.
    if (last != 0 && static_cast<size_t>(last) != rstIds.size()) {
        return false;
    }
    const android::StrongRef<RecvStream> stream = getRecvStream(last);
    complete = stream && stream->isComplete() && stream->isLastResult();
    return complete;
}
