// Stands in for the system resolver (getaddrinfo/freeaddrinfo) in tests: answers hosts from a table
// (a host without an answer fails as unknown), can hold each lookup at a gate until the test opens
// it, and lets the test wait for lookups to arrive and for answers to be stored.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dns_resolver.h"

// The state lives in a shared State object, because a lookup thread may still be inside lookup or
// release when the test, and this object with it, is gone. Construct it before the first
// resolution of a test. The wait methods have no time limit: a lookup that never comes leaves the
// test hanging.
class FakeResolver {
public:
    FakeResolver() : state_(std::make_shared<State>()) {
        // The functions capture this copy rather than the object itself, so each keeps State alive
        // for as long as it exists.
        std::shared_ptr<State> state = state_;
        setAddrInfoFunctions([state](const char* host, const addrinfo* hints,
                                     addrinfo** result) { return state->lookup(host, hints, result); },
                             [state](addrinfo* result) { state->release(result); });
    }
    ~FakeResolver() {
        // Call numbers start at 1 and stay far below 1 << 30, so this releases each lookup held
        // now and lets later ones pass.
        open(1 << 30);  // nothing stays held behind a finished test
        setAddrInfoFunctions(nullptr, nullptr);
    }
    // A copy's destructor would remove the functions while the other object is still in use.
    FakeResolver(const FakeResolver&) = delete;
    FakeResolver& operator=(const FakeResolver&) = delete;

    // Replaces any earlier answer for the host. It also reaches lookups already held, as they read
    // the table after the gate.
    void answer(const std::string& host, const std::vector<std::string>& ips) {
        std::lock_guard<std::mutex> lock(state_->lock);
        state_->answers[host] = ips;
    }
    // From now on lookup k waits until open(k) or a later open.
    void hold() {
        std::lock_guard<std::mutex> lock(state_->lock);
        state_->holding = true;
    }
    void open(int upToCall) {
        std::lock_guard<std::mutex> lock(state_->lock);
        // The mark only rises: open(1) after open(3) leaves lookups 2 and 3 open.
        if (upToCall > state_->opened) {
            state_->opened = upToCall;
        }
        state_->changed.notify_all();
    }
    void waitCalls(int count) {
        // Held lookups count too, since the number is raised before the gate.
        state_->waitFor([this, count] { return state_->calls >= count; });
    }
    // Answers are released after the resolver has stored them.
    void waitStored(int count) {
        // Counts released answers, so a lookup that failed never adds to it.
        state_->waitFor([this, count] { return state_->stored >= count; });
    }
    int calls() {
        std::lock_guard<std::mutex> lock(state_->lock);
        return state_->calls;
    }
    std::vector<std::string> hostsAsked() {
        std::lock_guard<std::mutex> lock(state_->lock);
        return state_->hostsAsked;
    }

private:
    // The fields are guarded by lock, which both the test's thread and the lookup threads take.
    struct State {
        std::mutex lock;
        std::condition_variable changed;  // notified under lock on every change
        std::map<std::string, std::vector<std::string>> answers;
        std::vector<std::string> hostsAsked;
        bool holding = false;
        int calls = 0;
        int opened = 0;
        int stored = 0;

        // The predicate runs with lock held, so it has to read the fields directly; calling
        // calls() from it would lock the mutex a second time.
        template <typename Predicate>
        void waitFor(Predicate done) {
            std::unique_lock<std::mutex> guard(lock);
            changed.wait(guard, done);
        }

        int lookup(const char* host, const addrinfo* hints, addrinfo** result) {
            std::unique_lock<std::mutex> guard(lock);
            const int call = ++calls;
            hostsAsked.emplace_back(host);
            // Announced before the wait below; otherwise waitCalls would sleep on while this
            // lookup is held.
            changed.notify_all();
            // With holding set and opened at 1, call 1 goes on and call 2 sleeps until open(2).
            changed.wait(guard, [this, call] { return !holding || opened >= call; });
            const auto found = answers.find(host);
            if (found == answers.end()) {
                return EAI_NONAME;
            }
            *result = build(found->second, hints != nullptr ? hints->ai_socktype : 0);
            return 0;
        }

        void release(addrinfo* result) {
            while (result != nullptr) {
                // Read before the entry is deleted, as the link is lost with it.
                addrinfo* next = result->ai_next;
                // The address has to be deleted as the type setAddress created, and the family
                // tells which one that was.
                if (result->ai_family == AF_INET) {
                    delete reinterpret_cast<sockaddr_in*>(result->ai_addr);
                } else {
                    delete reinterpret_cast<sockaddr_in6*>(result->ai_addr);
                }
                delete result;
                result = next;
            }
            std::lock_guard<std::mutex> guard(lock);
            // Adds one for each list, not for each address: an answer with two IPs raises stored
            // by 1.
            ++stored;
            changed.notify_all();
        }

        template <typename SocketAddress, typename Field>
        static void setAddress(addrinfo* entry, int family, const std::string& ip, Field SocketAddress::*field) {
            // The parentheses zero the structure, so the port is 0.
            auto* address = new SocketAddress();
            reinterpret_cast<sockaddr*>(address)->sa_family = static_cast<sa_family_t>(family);
            inet_pton(family, ip.c_str(), &(address->*field));
            entry->ai_family = family;
            entry->ai_addr = reinterpret_cast<sockaddr*>(address);
            entry->ai_addrlen = sizeof(SocketAddress);
        }

        static addrinfo* build(const std::vector<std::string>& ips, int socketType) {
            addrinfo* head = nullptr;
            // tail points at the link to fill next, so entries keep the order of ips. With no ips,
            // head stays null.
            addrinfo** tail = &head;
            for (const std::string& ip : ips) {
                auto* entry = new addrinfo();
                entry->ai_socktype = socketType;
                // A colon occurs in IPv6 literals but not in IPv4 ones, so it decides the family.
                if (ip.find(':') == std::string::npos) {
                    setAddress(entry, AF_INET, ip, &sockaddr_in::sin_addr);
                } else {
                    setAddress(entry, AF_INET6, ip, &sockaddr_in6::sin6_addr);
                }
                *tail = entry;
                tail = &entry->ai_next;
            }
            return head;
        }
    };

    std::shared_ptr<State> state_;
};
