/*
 * Keeps strong and weak counts in a record apart from the object. Each strong reference also holds
 * a weak one, so the record outlasts the object's destructor and weak holders can still ask
 * whether the object lives.
 */
#include "ref_base.h"

namespace android {

RefBase::RefBase() : mRefs(new RefCounts{{INITIAL_STRONG_VALUE}, {0}, this, 0}) {}

RefBase::~RefBase() {
    // Once strongly referenced, the record belongs to the last weak reference.
    if (mRefs->strong.load() == INITIAL_STRONG_VALUE) {
        delete mRefs;
    }
}

void RefBase::incStrong() const {
    mRefs->incWeak();
    const int32_t before = mRefs->strong.fetch_add(1);
    if (before != INITIAL_STRONG_VALUE) {
        return;
    }
    // Only the caller that saw the initial value corrects it.
    mRefs->strong.fetch_sub(INITIAL_STRONG_VALUE);
    const_cast<RefBase*>(this)->onFirstStrong();
}

void RefBase::decStrong() const {
    // Copied first, because the member is gone after the delete while the record is still needed
    // for decWeak.
    RefCounts* refs = mRefs;
    if (refs->strong.fetch_sub(1) == 1) {
        RefBase* self = const_cast<RefBase*>(this);
        self->onLastStrong();
        delete self;
    }
    refs->decWeak();
}

void RefBase::RefCounts::incWeak() { weak.fetch_add(1); }

void RefBase::RefCounts::decWeak() {
    if (weak.fetch_sub(1) != 1) {
        return;
    }
    if (strong.load() == INITIAL_STRONG_VALUE) {
        delete owner;  // its destructor frees this record
    } else {
        delete this;
    }
}

bool RefBase::RefCounts::tryIncStrong() {
    incWeak();
    int32_t current = strong.load();
    // A count of 0 is never raised again, as destruction has begun. A failed exchange reloads
    // current.
    while (current > 0) {
        if (strong.compare_exchange_weak(current, current + 1)) {
            break;
        }
    }
    if (current <= 0) {
        decWeak();
        return false;
    }
    // First strong reference, taken through a weak one: 0x10000001 drops to 1.
    if (current == INITIAL_STRONG_VALUE) {
        strong.fetch_sub(INITIAL_STRONG_VALUE);
    }
    return true;
}

}  // namespace android
