// A phone's batch events: the one definition of the records that the phone link's wire
// reader fills (sync/wire.hpp) and the store's batch apply takes (Store::apply_batch).
// Plain records; their JSON form is the wire module's business.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velmo_core::sync {

// A contact name the phone knows: [address, name] on the wire.
struct ContactName {
    std::string address;
    std::string name;
    bool operator==(const ContactName&) const = default;
};

// A reaction of a Plus message: [reacting address, emoji, time in ms] on the wire.
struct Reaction {
    std::string address;
    std::string emoji;
    int64_t ts = 0;
    bool operator==(const Reaction&) const = default;
};

// The Plus details of a message; every member may be absent.
struct SyncPlus {
    std::optional<std::string> pid;   // the message's Plus id
    std::optional<std::string> rt;    // Plus id of the message replied to
    bool fw = false;                  // forwarded
    int64_t ed = 0;                   // last edit, ms; 0 when never
    bool rd = false;                  // deleted for everyone by its sender
    std::optional<int64_t> sent;      // time sent, ms
    std::vector<Reaction> rx;
    bool operator==(const SyncPlus&) const = default;
};

// One message as the phone sees it.
struct SyncMsg {
    int64_t r = 0;                    // the phone's reference of the message
    std::vector<std::string> addrs;   // the conversation's addresses; the first is the sender
    std::string body;
    int64_t ts = 0;                   // ms since 1970
    bool out = false;                 // sent by the phone's user
    std::string st;                   // status word, stored as given
    bool read = false;
    int32_t sub = -1;                 // SIM subscription id; -1 for none, as in the store
    std::string ch;                   // channel word
    std::optional<std::string> why;   // failure reason
    bool star = false;
    bool trash = false;
    uint32_t att = 0;                 // number of attachments
    std::optional<std::string> cmd;   // id of the computer's command this message carries out
    std::vector<ContactName> names;
    std::optional<SyncPlus> plus;     // a present but empty block differs from none
    bool operator==(const SyncMsg&) const = default;
};

// A value kept on the heap, with the value's copies and comparison: an event then costs
// a deletion's few bytes in a batch, not a whole message record's.
template <class T>
class Boxed {
public:
    Boxed() : p_(std::make_unique<T>()) {}
    Boxed(T value) : p_(std::make_unique<T>(std::move(value))) {}
    Boxed(const Boxed& o) : p_(std::make_unique<T>(*o)) {}
    Boxed(Boxed&&) noexcept = default;
    Boxed& operator=(const Boxed& o) {
        if (this != &o) p_ = std::make_unique<T>(*o);
        return *this;
    }
    Boxed& operator=(Boxed&&) noexcept = default;

    T& operator*() { return *p_; }
    const T& operator*() const { return *p_; }
    T* operator->() { return p_.get(); }
    const T* operator->() const { return p_.get(); }
    bool operator==(const Boxed& o) const { return *p_ == *o.p_; }

private:
    std::unique_ptr<T> p_;  // never null, unless moved from
};

// One event of a phone's batch: a new or changed message, or the phone no longer has
// its message r.
struct SyncEv {
    struct Up {
        Boxed<SyncMsg> msg;
        bool operator==(const Up&) const = default;
    };
    struct Del {
        int64_t r = 0;
        bool operator==(const Del&) const = default;
    };
    std::variant<Up, Del> value;
    bool operator==(const SyncEv&) const = default;
};

}  // namespace velmo_core::sync
