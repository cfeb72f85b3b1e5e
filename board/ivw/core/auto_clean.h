/* spIvw::AutoClean, the undo registry of multi-step set-ups: each step registers the action that
 * undoes it; release() after the last step disarms the registry; a registry destroyed while armed
 * runs every remaining action, newest first. Not copyable; one thread. */
#ifndef IVW_AUTO_CLEAN_H
#define IVW_AUTO_CLEAN_H

#include <deque>
#include <type_traits>

namespace spIvw {

class AutoClean {
public:
    /* One undo action: its destructor performs the undo unless release() was called. */
    class Destroy_I {
    public:
        virtual void release() {}
        virtual ~Destroy_I() {}
    };

    template <typename T, typename F>
    class Destroy;

    /* Holds a reference to the caller's function-pointer variable: the undo calls whatever the
     * variable holds at undo time. */
    template <typename T>
    class Destroy<T, int (*)(T*)> : public Destroy_I {
    public:
        Destroy(T* obj, int (*&fn)(T*)) : released_(false), obj_(obj), fn_(fn) {}
        void release() override { released_ = true; }
        ~Destroy() override {
            if (!released_ && fn_ != nullptr) fn_(obj_);
            obj_ = nullptr;
        }

    private:
        bool released_;
        T* obj_;
        int (*&fn_)(T*);
    };

    /* Holds the function itself. */
    template <typename T>
    class Destroy<T, int(T*)> : public Destroy_I {
    public:
        Destroy(T* obj, int (&fn)(T*)) : released_(false), obj_(obj), fn_(fn) {}
        void release() override { released_ = true; }
        ~Destroy() override {
            if (!released_) fn_(obj_);
            obj_ = nullptr;
        }

    private:
        bool released_;
        T* obj_;
        int (&fn_)(T*);
    };

    /* Holds a callable by value (a function pointer copied at registration, or a bound call). */
    template <typename F>
    class Destroy0 : public Destroy_I {
    public:
        explicit Destroy0(const F& fn) : fn_(fn), released_(false) {}
        void release() override { released_ = true; }
        ~Destroy0() override {
            if (!released_) fn_();
        }

    private:
        F fn_;
        bool released_;
    };

    AutoClean() {}
    ~AutoClean() {
        while (!actions_.empty()) {
            delete actions_.back();
            actions_.pop_back();
        }
    }

    /* The undo calls the function the variable holds now. */
    void reg(int (*&fn)()) { actions_.push_back(new Destroy0<int (*)()>(fn)); }

    /* With a function-pointer variable: the undo calls what the variable holds at undo time.
     * With a function: the undo calls that function. */
    template <typename T, typename F>
    void reg(T* obj, F& fn) {
        actions_.push_back(new Destroy<T, F>(obj, fn));
    }

    /* A bound call (boost::bind of a member operation and its object, and an argument). */
    template <typename F>
    void reg(const F& bound) {
        actions_.push_back(new Destroy0<typename std::decay<F>::type>(bound));
    }

    /* Disarms and empties the registry; it may take new registrations afterwards. */
    void release() {
        while (!actions_.empty()) {
            Destroy_I* action = actions_.back();
            if (action != nullptr) {
                action->release();
                delete action;
            }
            actions_.pop_back();
        }
    }

private:
    AutoClean(const AutoClean&);
    AutoClean& operator=(const AutoClean&);
    std::deque<Destroy_I*> actions_;
};

}  // namespace spIvw

#endif
