/*
 * Holds the state of one upload and its answers: the packets in order, the errors met and the
 * results grouped by sub. addPacket numbers the packets and takes type, parameters and tag from
 * the begin block until an end block closes the stream. addResult files the answers, and
 * isResultComplete weighs them against the subs that setExpectedSubs read from the command. Ids,
 * packets, errors and results each have their own lock; no method here takes two of them, and
 * helpers without a lock rely on their caller holding it.
 */
#include "data_stream.h"

#include "clocks.h"
#include "string_util.h"

namespace {

// The stream-number counter; constructed before any stream can exist, gone at process exit.
std::mutex streamNumberLock;
int32_t streamNumber = 1;  // streamNumberLock

constexpr int64_t STREAM_NUMBER_MODULUS = 2147483647;
constexpr int32_t FRAME_ID_MODULUS = 2147483647;

int64_t wallClockMillis() { return systemTimeMillis(0); }

}  // namespace

// Steps by 2 from 1, so numbers are odd at first: 1, 3, 5. The modulus is odd, so 2147483645 is
// followed by 0 and then even numbers, and 2147483646 by 1 again; no number repeats before all
// have been used. The sum is made in 64 bits because 2147483646 + 2 does not fit in 32.
int32_t nextStreamNumber() {
    std::lock_guard<std::mutex> lock(streamNumberLock);
    const int32_t value = streamNumber;
    streamNumber = static_cast<int32_t>((static_cast<int64_t>(value) + 2) % STREAM_NUMBER_MODULUS);
    return value;
}

void setNextStreamNumberForTest(int32_t value) {
    std::lock_guard<std::mutex> lock(streamNumberLock);
    streamNumber = value;
}

DataStream::DataStream(const std::string& id) : streamId(id), keyIndex(nextStreamNumber()) {}

DataStream::~DataStream() = default;

void DataStream::setChid(const std::string& value) {
    std::lock_guard<std::mutex> lock(idsLock);
    chid = value;
}

std::string DataStream::getChid() const {
    std::lock_guard<std::mutex> lock(idsLock);
    return chid;
}

void DataStream::setSid(const std::string& value) {
    std::lock_guard<std::mutex> lock(idsLock);
    sid = value;
}

std::string DataStream::getSid() const {
    std::lock_guard<std::mutex> lock(idsLock);
    return sid;
}

void DataStream::setScene(const std::string& value) {
    std::lock_guard<std::mutex> lock(idsLock);
    scene = value;
}

std::string DataStream::getScene() const {
    std::lock_guard<std::mutex> lock(idsLock);
    return scene;
}

// Guarded by packetsLock rather than idsLock, as are the data type and message type below, because
// addPacket writes them while it files the begin packet.
std::string DataStream::getTag() const {
    std::lock_guard<std::mutex> lock(packetsLock);
    return tag;
}

int32_t DataStream::getDataType() const {
    std::lock_guard<std::mutex> lock(packetsLock);
    return dataType;
}

int32_t DataStream::getVcmsgType() const {
    std::lock_guard<std::mutex> lock(packetsLock);
    return vcmsgType;
}

// Accepts a packet only while the stream is open and only if it carries this stream's id. A
// refused packet changes nothing and uses up no frame id.
bool DataStream::addPacket(const android::StrongRef<SendPacket>& packet) {
    std::lock_guard<std::mutex> lock(packetsLock);
    if (!packet || ended) {
        return false;
    }
    if (packet->getStreamId() != streamId) {
        return false;
    }
    const int32_t status = packet->getDataStatus();
    const android::StrongRef<DataBlock>& block = packet->getDataBlock();
    // These values come from the begin packet alone; later packets do not alter them. A single
    // packet that both begins and ends the stream passes through this branch and the next, so its
    // duration is close to 0.
    if (status == DataBlock::STATUS_BEGIN || status == DataBlock::STATUS_BEGIN_END) {
        firstDataTime = wallClockMillis();
        vcmsgType = packet->getMsgType();
        tag = block ? block->params.getString("tag", "") : std::string();
        if (block) {
            dataType = block->dataType;
            params = block->params.getJson();
        }
    }
    if (status == DataBlock::STATUS_END || status == DataBlock::STATUS_BEGIN_END) {
        ended = true;
        dataDuration = wallClockMillis() - firstDataTime;
    }
    const int32_t id = nextFrameId;
    packet->setFrameId(id);
    // Ids run up to 2147483646. The next remainder is 0, which is skipped, so numbering continues
    // at 1.
    nextFrameId = static_cast<int32_t>((static_cast<int64_t>(id) + 1) % FRAME_ID_MODULUS);
    if (nextFrameId == 0) {
        nextFrameId = 1;
    }
    packets.push_back(packet);
    if (block) {
        dataLength += block->getDataLen();
    }
    return true;
}

void DataStream::setNextFrameIdForTest(int32_t frameId) {
    std::lock_guard<std::mutex> lock(packetsLock);
    nextFrameId = frameId;
}

size_t DataStream::getPacketCount() const {
    std::lock_guard<std::mutex> lock(packetsLock);
    return packets.size();
}

// The list is copied under the lock, so a caller can walk it while addPacket appends. The packets
// themselves are shared, not copied.
std::vector<android::StrongRef<SendPacket>> DataStream::getPackets() const {
    std::lock_guard<std::mutex> lock(packetsLock);
    return packets;
}

const std::vector<android::StrongRef<SendPacket>>& DataStream::getPacketList() const {
    std::lock_guard<std::mutex> lock(packetsLock);
    return packets;
}

// Searches from the oldest packet and gives an empty reference for an unknown id, which onAck has
// to expect since the id comes from the service.
android::StrongRef<SendPacket> DataStream::getPacket(int32_t frameId) const {
    std::lock_guard<std::mutex> lock(packetsLock);
    for (const android::StrongRef<SendPacket>& packet : packets) {
        if (packet->getFrameId() == frameId) {
            return packet;
        }
    }
    return android::StrongRef<SendPacket>();
}

int32_t DataStream::getPacketAckTaskId(int32_t frameId) const {
    const android::StrongRef<SendPacket> packet = getPacket(frameId);
    return packet ? packet->getAckTaskId() : -1;
}

int64_t DataStream::getLastSendTime() const {
    std::lock_guard<std::mutex> lock(packetsLock);
    return packets.empty() ? -1 : packets.back()->getSendTime();
}

bool DataStream::isEnded() const {
    std::lock_guard<std::mutex> lock(packetsLock);
    return ended;
}

uint64_t DataStream::getDataLength() const {
    std::lock_guard<std::mutex> lock(packetsLock);
    return dataLength;
}

int64_t DataStream::getFirstDataTime() const {
    std::lock_guard<std::mutex> lock(packetsLock);
    return firstDataTime;
}

int64_t DataStream::getDataDuration() const {
    std::lock_guard<std::mutex> lock(packetsLock);
    return dataDuration;
}

// The first caller wins: the exchange succeeds only while the value is still 0, so resends and
// later packets do not move the time.
void DataStream::setFirstSendTime(int64_t time) {
    int64_t expected = 0;
    firstSendTime.compare_exchange_strong(expected, time);
}

void DataStream::setErrorCode(const std::string& sub, int32_t code) {
    std::lock_guard<std::mutex> lock(errorsLock);
    errorCodes[sub] = code;
}

// Returns 0 both for a sub without an entry and for one stored as 0. The sender keeps the code of
// the stream as a whole under the key "none".
int32_t DataStream::getErrorCode(const std::string& sub) const {
    std::lock_guard<std::mutex> lock(errorsLock);
    const auto found = errorCodes.find(sub);
    return found != errorCodes.cend() ? found->second : 0;
}

void DataStream::addCloudError(int32_t code) {
    std::lock_guard<std::mutex> lock(errorsLock);
    cloudErrors.push_back(code);
}

std::vector<int32_t> DataStream::getCloudErrors() const {
    std::lock_guard<std::mutex> lock(errorsLock);
    return cloudErrors;
}

bool DataStream::hasCloudErrors() const {
    std::lock_guard<std::mutex> lock(errorsLock);
    return !cloudErrors.empty();
}

void DataStream::addNetErrors(const std::vector<android::StrongRef<XELUError>>& errors) {
    if (errors.empty()) {
        return;
    }
    std::lock_guard<std::mutex> lock(errorsLock);
    // Each error is added before the next is compared, so duplicates within the same batch are
    // dropped too, not just those already held.
    for (const android::StrongRef<XELUError>& error : errors) {
        if (error && !hasNetError(error)) {
            netErrors.push_back(error);
        }
    }
}

// The caller must hold errorsLock. Taking it here would block addNetErrors on itself, as
// std::mutex is not recursive.
bool DataStream::hasNetError(const android::StrongRef<XELUError>& error) const {
    for (const android::StrongRef<XELUError>& held : netErrors) {
        if (held->equals(error)) {
            return true;
        }
    }
    return false;
}

// An empty extra removes nothing. Without that test it would match and drop the errors that carry
// no extra text.
void DataStream::removeNetErrors(const std::string& extra) {
    std::lock_guard<std::mutex> lock(errorsLock);
    if (netErrors.empty() || extra.empty()) {
        return;
    }
    std::vector<android::StrongRef<XELUError>> kept;
    for (const android::StrongRef<XELUError>& held : netErrors) {
        if (held->getExtra() != extra) {
            kept.push_back(held);
        }
    }
    netErrors.swap(kept);
}

// The first command that yields a sub wins, and later calls change nothing. "iat-kc-tts" gives
// iat, nlp and tts, since results for kc are looked up under nlp. Empty pieces, as in "iat--tts",
// are skipped, because no result is filed under an empty sub.
void DataStream::setExpectedSubs(const std::string& cmd) {
    std::lock_guard<std::mutex> lock(resultsLock);
    if (!expectedSubs.empty()) {
        return;
    }
    std::vector<std::string> pieces;
    StringUtil::split(cmd, "-", pieces);
    for (const std::string& piece : pieces) {
        if (piece.empty()) {
            continue;
        }
        expectedSubs.push_back(piece == "kc" ? "nlp" : piece);
    }
}

std::vector<std::string> DataStream::getExpectedSubs() const {
    std::lock_guard<std::mutex> lock(resultsLock);
    return expectedSubs;
}

// A packet without a sub is not filed, so hasResults stays false and the sender goes on waiting
// for a result.
void DataStream::addResult(const android::StrongRef<RecvPacket>& packet, const std::string& text) {
    std::lock_guard<std::mutex> lock(resultsLock);
    if (!packet) {
        return;
    }
    const std::string sub = packet->getSub();
    if (sub.empty()) {
        return;
    }
    // The continuation packets of speech synthesis belong to the result their begin packet numbered.
    if (sub != "tts" || packet->isBos()) {
        packet->setResultIndex(nextResultIndex++);
    }
    // A reference into the map: the assignment below stores the new group under its sub, where
    // later packets find it.
    android::StrongRef<SubResults>& entry = results[sub];
    if (!entry) {
        entry = new SubResults();
    }
    entry->addPacket(packet, text);
}

bool DataStream::hasResults() const {
    std::lock_guard<std::mutex> lock(resultsLock);
    return !results.empty();
}

std::vector<android::StrongRef<RecvStream>> DataStream::getRecvStreams(const std::string& sub) const {
    std::lock_guard<std::mutex> lock(resultsLock);
    const auto found = results.find(sub);
    return found != results.cend() ? found->second->getRecvStreams() : std::vector<android::StrongRef<RecvStream>>();
}

// The caller must hold resultsLock. The id arrives as text but the groups are searched by number,
// hence the conversion.
android::StrongRef<RecvStream> DataStream::findRecvStream(const std::string& sub, const std::string& rstId) const {
    const auto found = results.find(sub);
    return found != results.cend() ? found->second->getRecvStream(StringUtil::toInt(rstId))
                                  : android::StrongRef<RecvStream>();
}

android::StrongRef<RecvStream> DataStream::getRecvStream(const std::string& sub, const std::string& rstId) const {
    std::lock_guard<std::mutex> lock(resultsLock);
    return findRecvStream(sub, rstId);
}

void DataStream::setRecvStreamErrorCode(const std::string& sub, const std::string& rstId, int32_t code) {
    std::lock_guard<std::mutex> lock(resultsLock);
    const android::StrongRef<RecvStream> stream = findRecvStream(sub, rstId);
    if (stream) {
        stream->setErrorCode(code);
    }
}

// Tells whether each expected sub other than iat has a result for this rstId; the caller must hold
// resultsLock. iat is skipped because its text is what the others answer. With nothing else
// expected the result is false, as no answer was looked for.
bool DataStream::isRstIdAnswered(int32_t rstId) const {
    bool looked = false;
    for (const std::string& sub : expectedSubs) {
        if (sub == "iat") {
            continue;
        }
        const auto found = results.find(sub);
        if (found == results.cend()) {
            return false;
        }
        looked = true;
        if (!found->second->hasRecvStream(rstId)) {
            return false;
        }
    }
    return looked;
}

// Once true, the answer stays true and is not worked out again. If dictation results exist, they
// must be complete first, and their rstIds then decide which answers are needed. Otherwise the
// expected subs are checked as a whole.
bool DataStream::isResultComplete() {
    std::lock_guard<std::mutex> lock(resultsLock);
    if (resultComplete) {
        return true;
    }
    const auto dictation = results.find("iat");
    if (dictation != results.cend()) {
        const android::StrongRef<SubResults>& iat = dictation->second;
        if (!iat->isComplete()) {
            resultComplete = false;
            return false;
        }
        bool decided = false;
        // In this mode only the last rstId needs answers. Without one (-1) nothing is decided, and
        // the check of the expected subs below takes over.
        if (iat->isWpgs()) {
            const int32_t last = iat->getLastRstId();
            if (last != -1) {
                resultComplete = isRstIdAnswered(last);
                decided = true;
            }
        } else {
            const std::vector<int32_t> withText = iat->getRstIdsWithText();
            if (withText.empty()) {
                return resultComplete;
            }
            // Here each rstId with text needs its answers, and the first gap ends the search. With
            // text for 1 and 2 but an nlp result for 1 only, the stream is incomplete.
            for (int32_t rstId : withText) {
                resultComplete = isRstIdAnswered(rstId);
                if (!resultComplete) {
                    break;
                }
            }
            decided = true;
        }
        if (decided) {
            return resultComplete;
        }
    }
    if (expectedSubs.empty()) {
        return resultComplete;
    }
    // An expected sub without results counts as incomplete, and so does iat itself when it was
    // expected but has not arrived.
    for (const std::string& sub : expectedSubs) {
        const auto found = results.find(sub);
        if (found == results.cend() || !found->second->isComplete()) {
            resultComplete = false;
            return false;
        }
    }
    resultComplete = true;
    return true;
}
