/*
 * Each uploader turns one call into one self-contained data block and writes it to the session it
 * was built with. Both paths run alike: collect the parameters, let ParamsManager fill in more,
 * copy the caller's bytes into a buffer, wrap the parameters with buildRequestParams and write a
 * DataBlock made from the two. An event gets a new stream id on each call; a text keeps the id
 * already in its parameters, if any, and its stream is also recorded in StreamStats around the
 * write. With a null session only the write is skipped.
 */
#include "uploaders.h"

#include <cstring>

#include "clocks.h"
#include "data_block.h"
#include "identifiers.h"
#include "logger.h"
#include "params_manager.h"
#include "stream_stats.h"
#include "xelu_buffer.h"
#include "xelu_keys.h"
#include "xelu_session.h"

namespace xelu {

namespace {

// A buffer holding a copy of length bytes of data; a NULL data pointer or a length below 0 gives an
// empty copy of the requested placeholder size.
Buffer* copyBytes(const char* data, int32_t length) {
    // The sign is tested before the cast, because -1 cast to size_t would become a huge size.
    // Non-null data with length 5 gives 5; null data, length 0 and length -3 all give 0 and skip
    // the copy.
    const size_t size = (data != nullptr && length > 0) ? static_cast<size_t>(length) : 0;
    Buffer* buffer = Buffer::alloc(size);
    if (buffer != nullptr && size > 0) {
        std::memcpy(buffer->data(), data, size);
    }
    return buffer;
}

}  // namespace

EventUploader::EventUploader(const android::StrongRef<XELUSession>& session) : mSession(session) {}
EventUploader::~EventUploader() = default;

std::string EventUploader::stateName(int32_t state) {
    switch (state) {
    case 2: return "ready";
    case 3: return "working";
    default: return "idle";
    }
}

void EventUploader::uploadEvent(const std::string& scene, const std::string& event, const std::string& state,
                                const std::string& lastState, const std::string& name, const char* data, int32_t length,
                                const std::string& dataType, const std::string& source) {
    Json::Value operation(Json::objectValue);
    // An empty name becomes the text "null", not a JSON null, so the member is a string either
    // way.
    operation[keys::NAME] = name.empty() ? std::string("null") : name;
    uploadEvent(scene, event, state, lastState, operation, data, length, dataType, source);
}

void EventUploader::uploadEvent(const std::string& scene, const std::string& event, const std::string& state,
                                const std::string& lastState, const Json::Value& operation, const char* data,
                                int32_t length, const std::string& dataType, const std::string& source) {
    JsonParams params;
    params.putString(keys::STREAM_ID, newStreamId("event"), false);
    params.putString(keys::EVENT, event, false);
    params.putString(keys::STATE, state, false);
    params.putString(keys::LAST_STATE, lastState, false);
    params.putString(keys::SOURCE, source, false);
    params.putString(keys::APPID, ParamsManager::getAppId(), false);
    params.putValue(keys::OPERATION, operation, false);
    if (!scene.empty()) {
        params.putString(keys::SCENE, scene, false);
    }
    params.putString(keys::SCENE, ParamsManager::getString(keys::SECTION_GLOBAL, keys::SCENE, ""), false);
    // The pointer alone decides, not the length: non-null data with length 0 is still marked "0"
    // with its data type and travels with an empty buffer.
    if (data != nullptr) {
        params.putString(keys::EVENT_ONLY, "0", false);
        params.putString(keys::DATA_TYPE, dataType, false);
    } else {
        params.putString(keys::EVENT_ONLY, "1", false);
        params.putString(keys::DATA_TYPE, "null", false);
    }
    if (dataType == "audio") {
        ParamsManager::fillAudioParams(params);
    } else {
        ParamsManager::fillSdkInfo(params);
        // The rename comes after the SDK info is filled in, so both that info and the values put
        // above are present when it runs. DTS is put after it, under the key as written here.
        params.renameToShortKeys();
    }
    params.putString(keys::DTS, "3", false);

    // An event without data still travels in a block with one byte.
    Buffer* buffer = data != nullptr ? copyBytes(data, length) : Buffer::alloc(1);
    // The placeholder byte is set to 0 so that the block does not carry whatever the new memory
    // held.
    if (buffer != nullptr && data == nullptr) {
        static_cast<char*>(buffer->data())[0] = 0;
    }
    JsonParams blockParams;
    ParamsManager::buildRequestParams(params, blockParams);
    android::StrongRef<DataBlock> block(new DataBlock(buffer, blockParams, DataBlock::STATUS_BEGIN_END, 0, 0));
    block->dataType = DataBlock::TYPE_EVENT;
    if (mSession) {
        mSession->write(block);
    }
    Logger::printLog(false, Logger::LEVEL_DEBUG, TAG, __LINE__, "jsonParams=%s.",
                     blockParams.getString(keys::PARAMS, "").c_str());
}

TextUploader::TextUploader(const android::StrongRef<XELUSession>& session) : mSession(session) {}
TextUploader::~TextUploader() = default;

int32_t TextUploader::uploadText(JsonParams& params, const char* data, int32_t length) {
    std::string streamId = params.getString(keys::STREAM_ID, "");
    // A generated id is written back into the caller's params, so the caller can learn which
    // stream the text went out on; the StreamStats calls below use the same id.
    if (streamId.empty()) {
        streamId = newStreamId("text");
        params.putString(keys::STREAM_ID, streamId, true);
    }
    ParamsManager::fillTextParams(params);
    Buffer* buffer = copyBytes(data, length);
    // The stream is added first, because the tag and the end time are then set for its id.
    StreamStats::getInstance().addStream(streamId, systemTimeMillis(0));
    const std::string tag = params.getString("tag", "");
    if (!tag.empty()) {
        StreamStats::getInstance().setTag(streamId, tag);
    }
    JsonParams blockParams;
    ParamsManager::buildRequestParams(params, blockParams);
    android::StrongRef<DataBlock> block(new DataBlock(buffer, blockParams, DataBlock::STATUS_BEGIN_END, 0, 0));
    block->dataType = DataBlock::TYPE_TEXT;
    if (mSession) {
        mSession->write(block);
    }
    // The whole text is in one block, so the end time is taken right after the write; it is set
    // even when there was no session to write to.
    StreamStats::getInstance().setEosTime(streamId, systemTimeMillis(0));
    Logger::printLog(false, Logger::LEVEL_DEBUG, TAG, __LINE__, "textParams=%s.",
                     blockParams.getString(keys::PARAMS, "").c_str());
    return 0;
}

}  // namespace xelu
