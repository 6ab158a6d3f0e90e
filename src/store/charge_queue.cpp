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
//
// The holds of calls in flight are kept under the same lock as the pending charges, so that a
// charge takes the place of its call's hold in one step and a cap check sees the one or the
// other, never both or neither.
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

struct Hold {
    std::string agent_id;
    double cost = 0.0;
};

struct ChargeQueue {
    std::mutex m;
    std::condition_variable wake;
    std::deque<Job> jobs;
    std::vector<Probe> probes;
    bool started = false;
    std::unordered_map<std::string, Pending> by_agent;       // guarded by m
    Pending all;                                             // guarded by m
    std::unordered_map<HoldId, Hold> holds;                  // guarded by m
    std::unordered_map<std::string, Pending> held_by_agent;  // guarded by m
    Pending held_all;                                        // guarded by m
    HoldId last_hold = 0;                                    // guarded by m
    /// What left the pending sums since the process started (committed or failed), never reset:
    /// a hold's check counts what left after its spend mark.
    std::unordered_map<std::string, double> settled_by_agent;  // guarded by m
    double settled_all = 0.0;                                  // guarded by m
};

ChargeQueue& queue() {
    static auto* q = new ChargeQueue;  // never destroyed: the thread runs until the process ends
    return *q;
}

void add_to(std::unordered_map<std::string, Pending>& by_agent, Pending& all,
            const std::string& agent_id, double cost) {
    auto& p = by_agent[agent_id];
    ++p.count;
    p.cost += cost;
    ++all.count;
    all.cost += cost;
}

void take_from(std::unordered_map<std::string, Pending>& by_agent, Pending& all,
               const std::string& agent_id, double cost) {
    // Counted, so that the sums return to exactly nothing when nothing is left in them.
    if (auto it = by_agent.find(agent_id); it != by_agent.end()) {
        if (--it->second.count <= 0)
            by_agent.erase(it);
        else
            it->second.cost -= cost;
    }
    if (--all.count <= 0)
        all = Pending{};
    else
        all.cost -= cost;
}

void add_pending(ChargeQueue& q, const Charge& c) {
    if (!(c.cost > 0)) return;
    add_to(q.by_agent, q.all, c.agent_id, c.cost);
}

void drop_pending(ChargeQueue& q, const Charge& c) {
    if (!(c.cost > 0)) return;
    take_from(q.by_agent, q.all, c.agent_id, c.cost);
    q.settled_by_agent[c.agent_id] += c.cost;
    q.settled_all += c.cost;
}

void drop_hold(ChargeQueue& q, HoldId id) {
    auto it = q.holds.find(id);
    if (it == q.holds.end()) return;
    take_from(q.held_by_agent, q.held_all, it->second.agent_id, it->second.cost);
    q.holds.erase(it);
}

double cost_in(const std::unordered_map<std::string, Pending>& by_agent,
               const std::string& agent_id) {
    auto it = by_agent.find(agent_id);
    return it == by_agent.end() ? 0.0 : it->second.cost;
}

std::vector<ChargeResult> record_in_section(const Job* jobs, std::size_t count) {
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

void submit_charge(Charge charge, std::function<void(ChargeOutcome)> done, HoldId replaces) {
    hand_over([&](ChargeQueue& q) {
        if (replaces != 0) drop_hold(q, replaces);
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
    p.total_held = q.held_all.cost;
    if (!agent_id.empty()) {
        p.agent = cost_in(q.by_agent, agent_id);
        p.agent_held = cost_in(q.held_by_agent, agent_id);
    }
    return p;
}

SpendMark spend_mark(const std::string& agent_id) {
    auto& q = queue();
    std::lock_guard lock(q.m);
    SpendMark mark;
    mark.total_settled = q.settled_all;
    if (auto it = q.settled_by_agent.find(agent_id); it != q.settled_by_agent.end())
        mark.agent_settled = it->second;
    return mark;
}

HoldId place_hold(const std::string& agent_id, const SpendMark& mark,
                  const std::function<std::optional<double>(const Reservations&)>& decide) {
    auto& q = queue();
    std::lock_guard lock(q.m);
    Reservations r;
    r.agent_held = cost_in(q.held_by_agent, agent_id);
    r.total_held = q.held_all.cost;
    double settled_agent = 0.0;
    if (auto it = q.settled_by_agent.find(agent_id); it != q.settled_by_agent.end())
        settled_agent = it->second;
    // A charge settled after the mark may be missing from the spend read since: it counts here,
    // twice at worst when the read did see it.
    r.agent = cost_in(q.by_agent, agent_id) + r.agent_held + (settled_agent - mark.agent_settled);
    r.total = q.all.cost + r.total_held + (q.settled_all - mark.total_settled);
    std::optional<double> cost = decide(r);
    if (!cost || !(*cost > 0)) return 0;
    const HoldId id = ++q.last_hold;
    q.holds.emplace(id, Hold{agent_id, *cost});
    add_to(q.held_by_agent, q.held_all, agent_id, *cost);
    return id;
}

void release_hold(HoldId id) {
    if (id == 0) return;
    auto& q = queue();
    std::lock_guard lock(q.m);
    drop_hold(q, id);
}

}  // namespace tollvane::store
