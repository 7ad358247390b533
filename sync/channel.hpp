// A first-in-first-out channel between two threads, unbounded or holding at most a
// given number of items (the sender then waits for room). The receiving side can tell
// an item, nothing within the wait, and the sending side being gone; the sending side
// learns when the receiving side is gone.
#pragma once

#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace velmo_sync::channel {

template <class T>
struct State {
    std::mutex mu;
    std::condition_variable cv;     // an item arrived, or the sender went
    std::condition_variable room;   // an item was taken, or the receiver went
    std::deque<T> items;
    std::size_t capacity = 0;       // 0: unbounded
    bool sender_alive = true;
    bool receiver_alive = true;
};

template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<State<T>> s) : s_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
        if (this != &o) {
            drop();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { drop(); }

    // Queues an item, first waiting for room in a bounded channel. False (the item
    // dropped) when the receiving side is gone.
    bool send(T item) {
        if (!s_) return false;
        {
            std::unique_lock<std::mutex> lock(s_->mu);
            s_->room.wait(lock, [&] { return !s_->receiver_alive || s_->capacity == 0 || s_->items.size() < s_->capacity; });
            if (!s_->receiver_alive) return false;
            s_->items.push_back(std::move(item));
        }
        s_->cv.notify_one();
        return true;
    }

    // True while the receiving side exists.
    bool receiver_alive() const {
        if (!s_) return false;
        std::lock_guard<std::mutex> lock(s_->mu);
        return s_->receiver_alive;
    }

private:
    void drop() {
        if (!s_) return;
        {
            std::lock_guard<std::mutex> lock(s_->mu);
            s_->sender_alive = false;
        }
        s_->cv.notify_all();
        s_.reset();
    }
    std::shared_ptr<State<T>> s_;
};

enum class Got { Item, Empty, Gone };

template <class T>
struct Received {
    Got got = Got::Empty;
    std::optional<T> item;  // set exactly when got is Item
};

template <class T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<State<T>> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            drop();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { drop(); }

    // Waits up to `wait` for an item. Items already queued are delivered even after
    // the sending side is gone; Gone comes once the queue is empty.
    Received<T> recv_for(std::chrono::milliseconds wait) {
        if (!s_) return {Got::Gone, std::nullopt};
        std::unique_lock<std::mutex> lock(s_->mu);
        s_->cv.wait_for(lock, wait, [&] { return !s_->items.empty() || !s_->sender_alive; });
        return take(lock);
    }

    Received<T> try_recv() {
        if (!s_) return {Got::Gone, std::nullopt};
        std::unique_lock<std::mutex> lock(s_->mu);
        return take(lock);
    }

private:
    Received<T> take(std::unique_lock<std::mutex>&) {
        if (!s_->items.empty()) {
            Received<T> r{Got::Item, std::move(s_->items.front())};
            s_->items.pop_front();
            s_->room.notify_one();
            return r;
        }
        return {s_->sender_alive ? Got::Empty : Got::Gone, std::nullopt};
    }
    void drop() {
        if (!s_) return;
        {
            std::lock_guard<std::mutex> lock(s_->mu);
            s_->receiver_alive = false;
            s_->items.clear();
        }
        s_->room.notify_all();
        s_.reset();
    }
    std::shared_ptr<State<T>> s_;
};

// capacity 0 makes an unbounded channel.
template <class T>
std::pair<Sender<T>, Receiver<T>> make(std::size_t capacity = 0) {
    auto s = std::make_shared<State<T>>();
    s->capacity = capacity;
    return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace velmo_sync::channel
