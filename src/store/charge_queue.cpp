// The charging thread: charges handed over by submit_charge() wait in a queue; the thread takes
// every charge waiting at that moment and records them in one transaction (one commit for many
// calls), then reports each one's outcome. A batch that fails is recorded again charge by charge,
// so that one charge's failure is its own and the others still get in; a busy database (the other
// process holding the write lock past the time-out) fails the whole batch at once instead, since
// each retry would wait the time-out again.
//
// The log entries of calls that are not charged (refused, failed) share those transactions, and
// the write probe of the metering-failed state runs here too, once for every probe waiting: the
// loop thread writes nothing to the store.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "store/internal.hpp"

namespace tollvane::store {
namespace detail {
namespace {

// Enough to share one commit among every call of a busy proxy, few enough that the first of them
// is not held back long by the last.
constexpr std::size_t MAX_BATCH = 128;

struct Job {
    Charge charge;
    std::function<void(ChargeOutcome)> done;
    bool entry_only = false;  // a log entry, no charge
};

struct Probe {
    std::function<void(std::exception_ptr)> done;
};

struct Pending {
    int count = 0;
    double cost = 0.0;
};

struct ChargeQueue {
    std::mutex m;
    std::condition_variable wake;
    std::deque<Job> jobs;
    std::vector<Probe> probes;
    bool started = false;
    std::unordered_map<std::string, Pending> by_agent;  // guarded by m
    Pending all;                                        // guarded by m
};

ChargeQueue& queue() {
    static auto* q = new ChargeQueue;  // never destroyed: the thread runs until the process ends
    return *q;
}

void add_pending(ChargeQueue& q, const Charge& c) {
    if (!(c.cost > 0)) return;
    auto& p = q.by_agent[c.agent_id];
    ++p.count;
    p.cost += c.cost;
    ++q.all.count;
    q.all.cost += c.cost;
}

void drop_pending(ChargeQueue& q, const Charge& c) {
    if (!(c.cost > 0)) return;
    // Counted, so that the sums return to exactly nothing when no charge is waiting.
    if (auto it = q.by_agent.find(c.agent_id); it != q.by_agent.end()) {
        if (--it->second.count <= 0)
            q.by_agent.erase(it);
        else
            it->second.cost -= c.cost;
    }
    if (--q.all.count <= 0)
        q.all = Pending{};
    else
        q.all.cost -= c.cost;
}

std::vector<ChargeResult> record_in_section(const Job* jobs, std::size_t count) {
    // The loops read the charged rows back for their next calls: handed over, they skip that.
    publish_charge_rows();
    std::vector<BatchRecord> records;
    records.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        records.push_back(BatchRecord{&jobs[i].charge, jobs[i].entry_only});
    return record_batch_in_section(records);
}

std::vector<ChargeOutcome> record_batch(const std::vector<Job>& batch) {
    std::vector<ChargeOutcome> out(batch.size());
    if (batch.size() > 1) {
        try {
            std::vector<ChargeResult> results =
                locked([&] { return record_in_section(batch.data(), batch.size()); });
            for (std::size_t i = 0; i < batch.size(); ++i) out[i].result = std::move(results[i]);
            return out;
        } catch (const StoreError& e) {
            if (e.code() == SQLITE_BUSY) {
                for (auto& o : out) o.error = std::current_exception();
                return out;
            }
        } catch (...) {
        }
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
        try {
            out[i].result = locked([&] { return record_in_section(&batch[i], 1); }).front();
        } catch (...) {
            out[i].error = std::current_exception();
        }
    }
    return out;
}

/// One probe answers every probe that waited for it: each asked whether a write works now.
void run_probes(std::vector<Probe>& probes) {
    if (probes.empty()) return;
    std::exception_ptr error;
    try {
        probe_write();
    } catch (...) {
        error = std::current_exception();
    }
    for (std::size_t i = 0; i < probes.size(); ++i) {
        try {
            // The last waiter takes this thread's hold on the failure, so that it is let go on
            // the thread that reads it, not here while that thread may still be reading it.
            probes[i].done(i + 1 == probes.size() ? std::move(error) : error);
        } catch (...) {
        }
    }
    probes.clear();
}

void run(ChargeQueue& q) {
    std::vector<Job> batch;
    std::vector<Probe> probes;
    for (;;) {
        {
            std::unique_lock lock(q.m);
            q.wake.wait(lock, [&] { return !q.jobs.empty() || !q.probes.empty(); });
            while (!q.jobs.empty() && batch.size() < MAX_BATCH) {
                batch.push_back(std::move(q.jobs.front()));
                q.jobs.pop_front();
            }
            probes.swap(q.probes);
        }
        // The probes first: the calls waiting on them have not been forwarded yet.
        run_probes(probes);
        if (batch.empty()) continue;
        std::vector<ChargeOutcome> outcomes = record_batch(batch);
        {
            // Committed (or failed): the snapshot reads see a committed charge from now on.
            std::lock_guard lock(q.m);
            for (const auto& job : batch)
                if (!job.entry_only) drop_pending(q, job.charge);
        }
        for (std::size_t i = 0; i < batch.size(); ++i) {
            try {
                batch[i].done(std::move(outcomes[i]));
            } catch (...) {
                // The caller's report is its own business; the next charges still go on.
            }
        }
        batch.clear();
    }
}

}  // namespace
}  // namespace detail

using namespace detail;

namespace detail {
namespace {

/// Hands over under the queue's lock what `add` puts in, starting the thread on first use.
template <class Add>
void hand_over(Add&& add) {
    auto& q = queue();
    {
        std::lock_guard lock(q.m);
        if (!q.started) {
            std::thread([&q] { run(q); }).detach();
            q.started = true;
        }
        add(q);
    }
    // Woken after the lock is let go, the thread does not wake only to wait for it.
    q.wake.notify_one();
}

}  // namespace
}  // namespace detail

void submit_charge(Charge charge, std::function<void(ChargeOutcome)> done) {
    hand_over([&](ChargeQueue& q) {
        add_pending(q, charge);
        q.jobs.push_back(Job{std::move(charge), std::move(done)});
    });
}

void submit_entry(Charge entry, std::function<void(ChargeOutcome)> done) {
    hand_over([&](ChargeQueue& q) {
        q.jobs.push_back(Job{std::move(entry), std::move(done), true});
    });
}

void submit_probe(std::function<void(std::exception_ptr)> done) {
    hand_over([&](ChargeQueue& q) { q.probes.push_back(Probe{std::move(done)}); });
}

PendingCharges pending_charges(const std::string& agent_id) {
    auto& q = queue();
    std::lock_guard lock(q.m);
    PendingCharges p;
    p.total = q.all.cost;
    if (!agent_id.empty())
        if (auto it = q.by_agent.find(agent_id); it != q.by_agent.end()) p.agent = it->second.cost;
    return p;
}

}  // namespace tollvane::store
