// Builds a Charge for tests, and hands charges to the charging thread.
#pragma once

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "store/storage.hpp"

namespace tollvane::test {

inline store::Charge charge(const std::string& agent, double cost, const std::string& model = "m") {
    store::Charge c;
    c.agent_id = agent;
    c.model = model;
    c.cost = cost;
    return c;
}

/// Hands `c` to the charging thread; the future holds its outcome.
inline std::future<store::ChargeOutcome> submit(const store::Charge& c) {
    auto promise = std::make_shared<std::promise<store::ChargeOutcome>>();
    auto future = promise->get_future();
    store::submit_charge(c, [promise](store::ChargeOutcome o) { promise->set_value(std::move(o)); });
    return future;
}

/// Keeps the charging thread busy until release(): it records one log entry ("stall") and then
/// waits in that entry's report. Whatever is submitted meanwhile waits in the queue, and the
/// thread takes it all as one batch once released.
class ChargingStall {
  public:
    ChargingStall() : state_(std::make_shared<State>()) {
        auto is_waiting = state_->waiting.get_future();
        store::submit_entry(charge("stall", 0.0), [state = state_](store::ChargeOutcome) {
            state->waiting.set_value();
            std::unique_lock l(state->m);
            state->cv.wait(l, [&] { return state->released; });
        });
        is_waiting.wait();
    }
    void release() {
        {
            std::lock_guard l(state_->m);
            state_->released = true;
        }
        state_->cv.notify_all();
    }
    ~ChargingStall() { release(); }
    ChargingStall(const ChargingStall&) = delete;
    ChargingStall& operator=(const ChargingStall&) = delete;

  private:
    struct State {
        std::promise<void> waiting;
        std::mutex m;
        std::condition_variable cv;
        bool released = false;
    };
    std::shared_ptr<State> state_;
};

}  // namespace tollvane::test
