/*
 * Keeps the current and previous status of a link and reports changes to its listener, at once or
 * later. The two-argument setStatus changes and notifies under one lock, so reports come in the
 * order of the changes; quiet changes wait for notifyStatus. The listener has its own mutex, taken
 * after the status mutex when both are needed, and this order must be kept.
 */
#include "connection.h"

void Connection::setListener(const android::StrongRef<ConnectionListener>& listener) {
    std::lock_guard<std::mutex> lock(mListenerMutex);
    mListener = listener;
}

android::StrongRef<ConnectionListener> Connection::listener() {
    std::lock_guard<std::mutex> lock(mListenerMutex);
    // The returned strong reference keeps the listener alive through a call even if setListener
    // replaces it meanwhile.
    return mListener;
}

bool Connection::isStatus(int32_t status) {
    std::lock_guard<std::mutex> lock(mStatusMutex);
    return mStatus == status;
}

int32_t Connection::getStatus() {
    std::lock_guard<std::mutex> lock(mStatusMutex);
    return mStatus;
}

void Connection::setStatusQuietly(int32_t status) {
    std::lock_guard<std::mutex> lock(mStatusMutex);
    // Setting the same status again must not touch the previous one, or a pending quiet change
    // would look like no change and notifyStatus would drop it.
    if (mStatus != status) {
        mPreviousStatus = mStatus;
        mStatus = status;
    }
}

void Connection::setStatus(int32_t status, int32_t exceptStatus) {
    std::lock_guard<std::mutex> lock(mStatusMutex);
    if (mStatus == status || (exceptStatus != 0 && mStatus == exceptStatus)) {
        return;
    }
    mPreviousStatus = mStatus;
    mStatus = status;
    const android::StrongRef<ConnectionListener> target = listener();
    if (target) {
        target->onStatusChanged(mPreviousStatus, mStatus);
    }
}

// Only the last step is known: after beginClose on a connected link it reports 5 to 8, but if
// closed (9) was also set quietly, it reports just 8 to 9.
void Connection::notifyStatus() {
    std::lock_guard<std::mutex> lock(mStatusMutex);
    if (mStatus == mPreviousStatus) {
        return;
    }
    const android::StrongRef<ConnectionListener> target = listener();
    if (target) {
        target->onStatusChanged(mPreviousStatus, mStatus);
    }
}

void Connection::notifyError(int32_t code, const std::string& description) {
    const android::StrongRef<ConnectionListener> target = listener();
    if (!target) {
        return;
    }
    Json::Value error(Json::objectValue);
    error["des"] = description;
    target->onError(code, error);
}

// Null is returned for idle, timeout, failed, transfer error and disconnected. The status is read
// once and the lock is released, so it may have changed by the time the caller acts.
const char* Connection::connectRefusal() {
    const int32_t status = getStatus();
    if (status == STATUS_CONNECTING) {
        return "is connecting, invalid operation.";
    }
    if (status == STATUS_CONNECTED) {
        return "already connected, no need to connect.";
    }
    if (status == STATUS_CLOSING || status == STATUS_CLOSED) {
        return "closing or closed, can't connect anymore.";
    }
    return nullptr;
}

const char* Connection::reconnectRefusal() {
    const int32_t status = getStatus();
    if (status == STATUS_CLOSING || status == STATUS_CLOSED) {
        return "closing or closed, can't connect anymore.";
    }
    if (status == STATUS_CONNECTING || status == STATUS_CONNECTED) {
        return "connecting or connected, invalid operation.";
    }
    return nullptr;
}

// Test and change happen under one lock, so of several threads closing at once just one gets true.
bool Connection::beginClose() {
    std::lock_guard<std::mutex> lock(mStatusMutex);
    if (mStatus == STATUS_CLOSING || mStatus == STATUS_CLOSED) {
        return false;
    }
    mPreviousStatus = mStatus;
    mStatus = STATUS_CLOSING;
    return true;
}
