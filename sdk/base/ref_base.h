// Intrusive reference counting of the SDK's objects: an object deletes itself when its last strong
// reference goes; weak references outlive it through a separate counts record.
// Objects are created with new and handed straight to a StrongRef; nobody deletes them by hand.
#pragma once

#include <atomic>
#include <cstdint>

namespace android {

class RefBase {
public:
    // The counts of one object; freed by the object when it was never strongly referenced, otherwise
    // by whoever drops the last weak reference.
    struct RefCounts {
        std::atomic<int32_t> strong;
        std::atomic<int32_t> weak;
        RefBase* owner;
        int32_t flags;

        void incWeak();
        void decWeak();
        bool tryIncStrong();
    };

    // strong's value while the object has never been strongly referenced.
    static constexpr int32_t INITIAL_STRONG_VALUE = 0x10000000;

    void incStrong() const;
    void decStrong() const;
    RefCounts* getRefCounts() const { return mRefs; }
    // Current strong count as stored (INITIAL_STRONG_VALUE before the first strong reference).
    int32_t getStrongCount() const { return mRefs->strong.load(); }

protected:
    RefBase();
    virtual ~RefBase();

    virtual void onFirstStrong() {}
    virtual void onLastStrong() {}
    virtual bool onStrongAttempt(uint32_t flags) { return (flags & 1) != 0; }
    virtual void onLastWeak() {}

private:
    RefBase(const RefBase&) = delete;
    RefBase& operator=(const RefBase&) = delete;

    RefCounts* const mRefs;
};

// One strong reference on an object, or null.
template <typename T>
class StrongRef {
public:
    StrongRef() = default;
    StrongRef(T* other) : mPtr(other) {
        if (mPtr != nullptr) {
            mPtr->incStrong();
        }
    }
    StrongRef(const StrongRef& other) : StrongRef(other.mPtr) {}
    template <typename U>
    StrongRef(const StrongRef<U>& other) : StrongRef(other.get()) {}
    StrongRef(StrongRef&& other) noexcept : mPtr(other.mPtr) { other.mPtr = nullptr; }
    ~StrongRef() { clear(); }

    // The new object is referenced before the old one is let go, so self-assignment is safe.
    StrongRef& operator=(T* other) {
        if (other != nullptr) {
            other->incStrong();
        }
        T* old = mPtr;
        mPtr = other;
        if (old != nullptr) {
            old->decStrong();
        }
        return *this;
    }
    StrongRef& operator=(const StrongRef& other) { return *this = other.mPtr; }
    StrongRef& operator=(StrongRef&& other) noexcept {
        if (this != &other) {
            T* old = mPtr;
            mPtr = other.mPtr;
            other.mPtr = nullptr;
            if (old != nullptr) {
                old->decStrong();
            }
        }
        return *this;
    }

    void clear() {
        T* old = mPtr;
        mPtr = nullptr;
        if (old != nullptr) {
            old->decStrong();
        }
    }

    T* get() const { return mPtr; }
    T* operator->() const { return mPtr; }
    T& operator*() const { return *mPtr; }
    explicit operator bool() const { return mPtr != nullptr; }
    bool operator==(const StrongRef& other) const { return mPtr == other.mPtr; }
    bool operator!=(const StrongRef& other) const { return mPtr != other.mPtr; }
    bool operator==(const T* other) const { return mPtr == other; }
    bool operator!=(const T* other) const { return mPtr != other; }

private:
    // Adopts a reference already taken (WeakRef::toStrong).
    struct Adopt {};
    StrongRef(T* other, Adopt) : mPtr(other) {}
    template <typename U>
    friend class WeakRef;

    T* mPtr = nullptr;
};

// One weak reference: keeps the counts record, not the object.
template <typename T>
class WeakRef {
public:
    WeakRef() = default;
    WeakRef(const StrongRef<T>& other) : mPtr(other.get()), mRefs(mPtr ? mPtr->getRefCounts() : nullptr) {
        if (mRefs != nullptr) {
            mRefs->incWeak();
        }
    }
    WeakRef(const WeakRef& other) : mPtr(other.mPtr), mRefs(other.mRefs) {
        if (mRefs != nullptr) {
            mRefs->incWeak();
        }
    }
    WeakRef& operator=(const WeakRef& other) {
        if (other.mRefs != nullptr) {
            other.mRefs->incWeak();
        }
        clear();
        mPtr = other.mPtr;
        mRefs = other.mRefs;
        return *this;
    }
    ~WeakRef() { clear(); }

    void clear() {
        RefBase::RefCounts* refs = mRefs;
        mPtr = nullptr;
        mRefs = nullptr;
        if (refs != nullptr) {
            refs->decWeak();
        }
    }

    // A strong reference to the object, or null when it has gone.
    StrongRef<T> toStrong() const {
        if (mRefs == nullptr || !mRefs->tryIncStrong()) {
            return StrongRef<T>();
        }
        return StrongRef<T>(mPtr, typename StrongRef<T>::Adopt());
    }

private:
    T* mPtr = nullptr;
    RefBase::RefCounts* mRefs = nullptr;
};

}  // namespace android
