// A deterministic network simulation of several consensus engines: seeded
// delays, reordering, duplication, drops and partitions that heal, simulated
// time-outs, crash and restart from the vote log, a validator that signs
// conflicting votes and, when it proposes, sends different proposals to
// different nodes, and a validator set that changes between heights
// (stake top-ups, joins, withdrawals, jailing and rejoining). Like a node's
// driver, every node that learns a decided block (its own decision or a
// fetched block with its commit) asks its engine to sign that commit and
// adds the signature. Every run checks agreement, that no honest node signs
// two different votes of one step in one round (commit signatures
// included), liveness once the network heals, and that the double-voter is
// caught.
//
// Z1_SIM_SEEDS (default 1200) and Z1_SIM_FIRST_SEED (default 1) choose the
// runs; a failing seed is printed so it can be replayed alone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <queue>
#include <random>
#include <set>

#include "consensus_fixtures.h"
#include "core/staking.h"

namespace z1 {
namespace {

using namespace testing_consensus;

const Validators& pool() {
  static auto* v = new Validators({1, 1, 1, 1, 1, 1, 1});
  return *v;
}

uint64_t env_number(const char* name, uint64_t fallback) {
  const char* s = std::getenv(name);
  return s ? std::strtoull(s, nullptr, 10) : fallback;
}

struct Event {
  uint64_t time;
  uint64_t seq;
  enum Kind { Deliver, Timer, Gossip, Crash, Restart, StartHeight } kind;
  size_t node;
  Message message;  // Deliver
  uint64_t height = 0;
  uint32_t round = 0;
  Phase phase = Phase::Propose;
  bool operator>(const Event& o) const { return time != o.time ? time > o.time : seq > o.seq; }
};

struct SimNode {
  std::unique_ptr<ConsensusState> engine;
  bool up = true;
  bool byzantine = false;
  uint64_t height = 1;                   // height being decided
  std::vector<std::pair<Block, Commit>> chain;  // decided blocks, height i+1 at i
  std::vector<Message> log;              // own messages of the current height
  std::set<std::pair<uint64_t, uint32_t>> equivocated;  // byzantine: (height, round) done
  bool waiting_next = false;             // decided, next height not started yet
  uint64_t commit_signatures = 0;        // own signatures added to learned commits
  std::set<Hash> known;                  // blocks this engine holds at its height
  // Per (height, round, step) of the double-voter: whether its nil vote and
  // a block vote the engine could accept as a conflict have arrived.
  std::map<std::tuple<uint64_t, uint32_t, int>, std::pair<bool, bool>> byz_seen;
};

// A node's position in a height's set, if it is a member.
std::optional<uint16_t> index_in(const ValidatorSet& set, size_t node) {
  for (size_t k = 0; k < set.validators.size(); ++k)
    if (set.validators[k].policy == pool().set.validators[node].policy) return static_cast<uint16_t>(k);
  return std::nullopt;
}

struct Sim {
  std::mt19937_64 rng;
  std::vector<ValidatorSet> sets;  // the set of height h at h (index 0 unused)
  std::vector<SimNode> nodes;
  std::priority_queue<Event, std::vector<Event>, std::greater<Event>> queue;
  uint64_t now = 0, seq = 0;
  uint64_t heal_time = 0;
  double drop = 0, dup = 0;
  std::vector<int> group;  // partition group per node until heal_time
  std::map<uint64_t, Hash> decided;  // height -> block hash, first decision seen
  std::map<std::tuple<size_t, uint64_t, uint32_t, int>, std::optional<Hash>> signed_votes;
  std::string failure;
  bool evidence_against_byzantine = false;
  bool evidence_expected = false;
  std::optional<size_t> byzantine;
  uint64_t target_height = 3;
  uint64_t split_proposals = 0;  // proposals the byzantine node sent two ways
  uint64_t set_changes = 0;      // heights whose set differs from the one before

  // Past the heights planned with changes the set stays as it last was.
  const ValidatorSet& set_of(uint64_t height) const {
    return sets.at(std::min<uint64_t>(height, sets.size() - 1));
  }

  uint64_t rand(uint64_t lo, uint64_t hi) { return lo + rng() % (hi - lo + 1); }
  double chance() { return std::uniform_real_distribution<double>(0, 1)(rng); }

  void push(Event e) {
    e.seq = seq++;
    queue.push(std::move(e));
  }
  void fail(const std::string& why) {
    if (failure.empty()) failure = why;
  }

  ConsensusCallbacks callbacks(size_t i) {
    return {[this, i] {
              SimNode& n = nodes[i];
              Hash parent = n.chain.empty() ? Hash{} : hash_of(n.chain.back().first);
              return make_block(n.height, parent, 1 + i * 1000 + rand(0, 999));
            },
            [this, i](const Block& b) {
              SimNode& n = nodes[i];
              Hash parent = n.chain.empty() ? Hash{} : hash_of(n.chain.back().first);
              return b.header.height == n.height && b.header.parent == parent && block_consistent(b);
            }};
  }

  void send(size_t from, const Message& m) {
    for (size_t to = 0; to < nodes.size(); ++to) {
      if (to == from) continue;
      if (now < heal_time && (group[to] != group[from] || chance() < drop)) continue;
      uint64_t t = now + rand(5, now < heal_time ? 400 : 150);
      push({t, 0, Event::Deliver, to, m});
      if (chance() < dup) push({t + rand(1, 300), 0, Event::Deliver, to, m});
    }
  }

  void record_signed(size_t i, const Message& m) {
    if (!m.is_vote() || nodes[i].byzantine) return;
    const Vote& v = m.vote();
    auto key = std::make_tuple(i, v.height, v.round, static_cast<int>(v.step));
    auto [it, fresh] = signed_votes.emplace(key, v.block);
    if (!fresh && it->second != v.block)
      fail("honest node " + std::to_string(i) + " signed two different votes at height " +
           std::to_string(v.height) + " round " + std::to_string(v.round));
  }

  void run_outputs(size_t i, const Outputs& outs) {
    SimNode& n = nodes[i];
    for (const Output& o : outs) {
      if (auto* s = std::get_if<output::Send>(&o)) {
        if (!s->message.is_vote()) n.known.insert(hash_of(s->message.proposal().block));
        record_signed(i, s->message);
        n.log.push_back(s->message);  // durable before anyone sees it
        if (n.byzantine && !s->message.is_vote())
          send_split_proposal(i, s->message.proposal());
        else
          send(i, s->message);
      } else if (auto* t = std::get_if<output::Timeout>(&o)) {
        push({now + timeout_ms(t->round, t->phase), 0, Event::Timer, i, {}, t->height, t->round,
              t->phase});
      } else if (auto* d = std::get_if<output::Decided>(&o)) {
        decide(i, d->block, d->commit);
      } else if (auto* e = std::get_if<output::Evidence>(&o)) {
        if (byzantine && e->evidence.validator == address(pool().set.validators[*byzantine].policy))
          evidence_against_byzantine = true;
        else
          fail("evidence against an honest validator");
      }
    }
  }

  // A byzantine proposer: the engine's proposal goes to some peers, a
  // different block under the same height and round, equally signed, to the
  // others.
  void send_split_proposal(size_t i, const Proposal& p) {
    Proposal other = p;
    other.block = make_block(p.height, p.block.header.parent, 500'000 + rand(0, 999'999));
    other.sigs = pool().sign(i, proposal_digest(kChain, p.height, p.round, p.pol_round, hash_of(other.block)));
    ++split_proposals;
    const Message messages[2] = {Message{p}, Message{other}};
    const size_t flip = rng() % 2;
    for (size_t to = 0; to < nodes.size(); ++to) {
      if (to == i) continue;
      if (now < heal_time && (group[to] != group[i] || chance() < drop)) continue;
      const Message& m = messages[(to + flip) % 2];
      push({now + rand(5, now < heal_time ? 400 : 150), 0, Event::Deliver, to, m});
    }
  }

  // What a node's driver does with a decided block and its commit: asks
  // the engine, still at that height, to sign the commit, and adds the
  // signature when it gets one. The engine must sign exactly when the node
  // is a member and has not precommitted anything else in that round.
  Commit countersign(size_t i, const Hash& h, Commit commit) {
    SimNode& n = nodes[i];
    if (!n.engine || n.engine->height() != n.height) return commit;
    const ValidatorSet& set = set_of(n.height);
    const auto member = index_in(set, i);
    auto own = n.engine->sign_commit(n.height, set, commit, h);
    if (n.byzantine) return commit;
    auto key = std::make_tuple(i, n.height, commit.round, static_cast<int>(Step::Precommit));
    auto before = signed_votes.find(key);
    const bool conflicting = before != signed_votes.end() && before->second != std::optional<Hash>(h);
    if (!own) {
      if (member && !conflicting)
        fail("node " + std::to_string(i) + " refused to sign a commit at height " + std::to_string(n.height));
      return commit;
    }
    if (!member || own->second != *member) {
      fail("a commit signature from a node outside the set or under another index");
      return commit;
    }
    if (conflicting) {
      fail("honest node " + std::to_string(i) + " signed a commit against its own precommit at height " +
           std::to_string(n.height));
      return commit;
    }
    signed_votes.emplace(key, std::optional<Hash>(h));
    const Hash digest = vote_digest(kChain, Step::Precommit, n.height, commit.round, h);
    if (!verify(set.validators[*member].policy, digest, own->first)) fail("a commit signature does not verify");
    auto at = std::lower_bound(commit.sigs.begin(), commit.sigs.end(), *member,
                               [](const CommitSig& c, uint16_t v) { return c.validator < v; });
    if (at != commit.sigs.end() && at->validator == *member) {
      // Already in the commit: it can only be the precommit this node sent.
      if (at->sigs != own->first) fail("a node's commit signature differs from its precommit");
      return commit;
    }
    commit.sigs.insert(at, CommitSig{*member, own->first});
    ++n.commit_signatures;
    if (!verify_commit(set, kChain, n.height, h, commit)) fail("a countersigned commit does not verify");
    return commit;
  }

  void decide(size_t i, const Block& block, const Commit& learned) {
    SimNode& n = nodes[i];
    Hash h = hash_of(block);
    if (!verify_commit(set_of(n.height), kChain, n.height, h, learned)) fail("decided with a bad commit");
    auto [it, fresh] = decided.emplace(n.height, h);
    if (!fresh && it->second != h) fail("two blocks decided at height " + std::to_string(n.height));
    const Commit commit = countersign(i, h, learned);
    if (n.engine) n.engine->stop();
    n.chain.emplace_back(block, commit);
    n.log.clear();  // the vote log is emptied once the block is committed
    n.waiting_next = true;
    push({now + 600, 0, Event::StartHeight, i, {}});
  }

  void start_height(size_t i) {
    SimNode& n = nodes[i];
    n.known.clear();
    n.waiting_next = false;
    n.height = n.chain.size() + 1;
    run_outputs(i, n.engine->start_height(n.height, set_of(n.height), callbacks(i)));
  }

  // A byzantine validator votes both for what is proposed and for nil, in
  // both steps, and lets the network carry all of it.
  void byzantine_react(size_t i, const Message& m) {
    SimNode& n = nodes[i];
    if (m.is_vote() || m.height() != n.height) return;
    const Proposal& p = m.proposal();
    const auto me = index_in(set_of(p.height), i);
    if (!me || !n.equivocated.insert({p.height, p.round}).second) return;
    for (Step step : {Step::Prevote, Step::Precommit})
      for (std::optional<Hash> b : {std::optional<Hash>(hash_of(p.block)), std::optional<Hash>()}) {
        Vote v{step, p.height, p.round, b, *me, {}};
        v.sigs = pool().sign(i, vote_digest(kChain, step, p.height, p.round, b));
        n.log.push_back(Message{v});
        send(i, Message{v});
      }
  }

  // Tracks when the engine of honest node i has been shown both halves of
  // a double vote in a form it must record as a conflict.
  void note_byzantine_vote(size_t i, const Message& m) {
    SimNode& n = nodes[i];
    if (!byzantine || n.byzantine || !m.is_vote()) return;
    if (!n.engine->active() || m.height() != n.engine->height()) return;
    if (index_in(set_of(m.height()), *byzantine) != m.vote().validator) return;
    const Vote& v = m.vote();
    auto& [got_nil, got_block] = n.byz_seen[{v.height, v.round, static_cast<int>(v.step)}];
    if (!v.block)
      got_nil = true;
    else if (!got_nil || n.known.count(*v.block))
      got_block = true;
    if (got_nil && got_block) evidence_expected = true;
  }

  void deliver(size_t i, const Message& m) {
    SimNode& n = nodes[i];
    if (n.waiting_next) return;
    note_byzantine_vote(i, m);
    auto [accepted, outs] = n.engine->handle_message(m);
    if (accepted && !m.is_vote()) n.known.insert(hash_of(m.proposal().block));
    run_outputs(i, outs);
    if (n.byzantine) byzantine_react(i, m);
  }

  // Peers poll each other: own messages of the current height are offered
  // again, and decided blocks with their commits reach nodes behind.
  void gossip(size_t i) {
    SimNode& n = nodes[i];
    for (const Message& m : n.log) send(i, m);
    for (size_t to = 0; to < nodes.size(); ++to) {
      SimNode& peer = nodes[to];
      if (to == i || !peer.up || peer.chain.size() >= n.chain.size()) continue;
      if (now < heal_time && group[to] != group[i]) continue;
      const auto& [block, commit] = n.chain[peer.chain.size()];
      if (peer.waiting_next) continue;
      // Fetched blocks join only with a commit that verifies.
      if (!verify_commit(set_of(peer.height), kChain, peer.height, hash_of(block), commit)) {
        fail("a decided commit does not verify");
        continue;
      }
      decide(to, block, commit);
    }
  }

  void crash(size_t i) {
    nodes[i].up = false;
    nodes[i].engine.reset();
  }

  void restart(size_t i) {
    SimNode& n = nodes[i];
    n.up = true;
    n.engine = std::make_unique<ConsensusState>(kChain, pool().signer(i));
    n.waiting_next = false;
    n.height = n.chain.size() + 1;
    n.known.clear();
    n.byz_seen.clear();
    std::vector<Message> log = n.log;
    run_outputs(i, n.engine->resume(n.height, set_of(n.height), log, callbacks(i)));
  }

  bool all_honest_done() const {
    for (const SimNode& n : nodes)
      if (!n.byzantine && n.chain.size() < target_height) return false;
    return true;
  }
};

struct RunResult {
  std::string failure;
  uint64_t split_proposals = 0;
  uint64_t set_changes = 0;
  uint64_t commit_signatures = 0;
  uint64_t decide_time_after_heal = 0;
  bool had_byzantine = false;
  bool evidence_expected = false;
};

RunResult run_seed(uint64_t seed) {
  Sim sim;
  sim.rng.seed(seed);
  const size_t sizes[] = {1, 4, 4, 7};
  size_t n = sizes[sim.rng() % 4];
  bool unequal = sim.chance() < 0.5;
  // At most one double-voter, never holding a third of any height's power.
  if (n >= 4 && sim.chance() < 0.5) sim.byzantine = sim.rng() % n;
  auto byzantine_ok = [&](const ValidatorSet& set) {
    if (!sim.byzantine) return true;
    auto at = index_in(set, *sim.byzantine);
    return !at || 3 * set.validators[*at].power < total_power(set);
  };

  // The staking registry of height 1: every node but (sometimes) one of a
  // larger network, so that a later join has someone to bring in.
  Registry reg;
  const size_t first_members = n >= 4 && sim.chance() < 0.5 ? n - 1 : n;
  for (size_t i = 0; i < first_members; ++i) {
    ValidatorEntry e;
    e.policy = pool().set.validators[i].policy;
    e.stake = unequal ? sim.rand(1, 10) : 1;
    reg.validators.push_back(e);
  }
  // Registries that would put the double-voter at a third or more are set
  // right by giving the first honest entry enough stake.
  auto is_byzantine = [&](const ValidatorEntry& e) {
    return sim.byzantine && e.policy == pool().set.validators[*sim.byzantine].policy;
  };
  auto settle = [&](Registry& r) {
    for (int guard = 0; guard < 64 && !byzantine_ok(validator_set(r)); ++guard)
      for (ValidatorEntry& e : r.validators)
        if (!e.jailed && !is_byzantine(e)) {
          e.stake += 5;
          break;
        }
  };
  settle(reg);
  sim.sets.resize(sim.target_height + 1);
  sim.sets[1] = validator_set(reg);
  // Between heights: each change as a staking action or a jailing would
  // make it. The set of each height is fixed before the run, as the chain
  // fixes it before the height starts.
  for (uint64_t h = 2; h <= sim.target_height; ++h) {
    Registry next = reg;
    for (int k = 0, changes = static_cast<int>(sim.rng() % 3); k < changes; ++k) {
      // An honest active entry always remains, so the double-voter never
      // holds the set alone.
      size_t active = 0, honest_active = 0;
      for (const ValidatorEntry& e : next.validators) {
        active += !e.jailed;
        honest_active += !e.jailed && !is_byzantine(e);
      }
      const size_t pick = sim.rng() % next.validators.size();
      const bool may_leave = !next.validators[pick].jailed && active > 1 &&
                             (is_byzantine(next.validators[pick]) || honest_active > 1);
      switch (sim.rng() % 5) {
        case 0:  // top up
          next.validators[pick].stake += sim.rand(1, 5);
          break;
        case 1:  // a node outside the registry joins at the end
          for (size_t i = 0; i < n; ++i) {
            const AuthPolicy& p = pool().set.validators[i].policy;
            if (std::none_of(next.validators.begin(), next.validators.end(),
                             [&](const ValidatorEntry& e) { return e.policy == p; })) {
              ValidatorEntry e;
              e.policy = p;
              e.stake = sim.rand(1, 10);
              next.validators.push_back(e);
              break;
            }
          }
          break;
        case 2:  // withdraws everything and leaves
          if (may_leave)
            next.validators.erase(next.validators.begin() + static_cast<std::ptrdiff_t>(pick));
          break;
        case 3:  // set aside
          if (may_leave) next.validators[pick].jailed = true;
          break;
        case 4:  // rejoins
          next.validators[pick].jailed = false;
          break;
      }
    }
    settle(next);
    reg = next;
    sim.sets[h] = validator_set(reg);
    if (sim.sets[h] != sim.sets[h - 1]) ++sim.set_changes;
  }
  for (uint64_t h = 1; h <= sim.target_height; ++h) {
    const ValidatorSet& set = sim.sets[h];
    if (set.validators.empty() || !validate(set).ok() || !byzantine_ok(set)) {
      RunResult bad;
      bad.failure = "the simulation built an unusable set for height " + std::to_string(h);
      return bad;
    }
  }
  sim.heal_time = sim.rand(0, 20000);
  sim.drop = sim.chance() * 0.4;
  sim.dup = sim.chance() * 0.3;
  sim.group.resize(n);
  bool partitioned = sim.chance() < 0.4;
  for (size_t i = 0; i < n; ++i) sim.group[i] = partitioned ? static_cast<int>(sim.rng() % 2) : 0;

  sim.nodes.resize(n);
  for (size_t i = 0; i < n; ++i) {
    sim.nodes[i].byzantine = sim.byzantine == i;
    sim.nodes[i].engine = std::make_unique<ConsensusState>(kChain, pool().signer(i));
    sim.push({sim.rand(0, 50), 0, Event::StartHeight, i, {}});
    sim.push({sim.rand(100, 300), 0, Event::Gossip, i, {}});
  }
  // Crashes happen before the network heals and every node is back by then.
  if (n > 1) {
    for (int k = 0, crashes = static_cast<int>(sim.rng() % 3); k < crashes; ++k) {
      size_t i = sim.rng() % n;
      uint64_t at = sim.rand(0, sim.heal_time + 1);
      sim.push({at, 0, Event::Crash, i, {}});
      sim.push({at + sim.rand(1, 3000), 0, Event::Restart, i, {}});
    }
  }
  const uint64_t deadline_after_heal = 120000;
  uint64_t last_restart = 0;
  while (!sim.queue.empty() && sim.failure.empty()) {
    Event e = sim.queue.top();
    sim.queue.pop();
    sim.now = e.time;
    if (e.kind == Event::Restart) last_restart = std::max(last_restart, e.time);
    if (sim.now > std::max(sim.heal_time, last_restart) + deadline_after_heal) break;
    SimNode& node = sim.nodes[e.node];
    switch (e.kind) {
      case Event::Crash:
        if (node.up) sim.crash(e.node);
        break;
      case Event::Restart:
        if (!node.up) sim.restart(e.node);
        break;
      case Event::StartHeight:
        if (node.up && (node.waiting_next || node.chain.empty()) && node.height <= node.chain.size() + 1)
          sim.start_height(e.node);
        break;
      case Event::Deliver:
        if (node.up) sim.deliver(e.node, e.message);
        break;
      case Event::Timer:
        if (node.up && !node.waiting_next)
          sim.run_outputs(e.node, node.engine->on_timeout(e.height, e.round, e.phase));
        break;
      case Event::Gossip:
        if (node.up) sim.gossip(e.node);
        sim.push({sim.now + (sim.now < sim.heal_time ? 600 : 200), 0, Event::Gossip, e.node, {}});
        break;
    }
    if (sim.all_honest_done()) break;
  }
  RunResult r;
  r.had_byzantine = sim.byzantine.has_value();
  r.split_proposals = sim.split_proposals;
  r.set_changes = sim.set_changes;
  for (const SimNode& node : sim.nodes) r.commit_signatures += node.commit_signatures;
  r.failure = sim.failure;
  uint64_t healed = std::max(sim.heal_time, last_restart);
  if (r.failure.empty() && !sim.all_honest_done())
    r.failure = "no progress within " + std::to_string(deadline_after_heal) +
                " ms of simulated time after the network healed";
  r.decide_time_after_heal = sim.now > healed ? sim.now - healed : 0;
  // A double-voter that equivocated where honest nodes could see it is caught.
  r.evidence_expected = sim.evidence_expected;
  if (r.failure.empty() && sim.evidence_expected && !sim.evidence_against_byzantine)
    r.failure = "the double-voter was never reported";
  return r;
}

TEST(ConsensusSimulation, ManySeeds) {
  uint64_t first = env_number("Z1_SIM_FIRST_SEED", 1);
  uint64_t count = env_number("Z1_SIM_SEEDS", 1200);
  uint64_t worst = 0, worst_seed = 0, with_byzantine = 0, caught = 0;
  uint64_t split = 0, changed = 0, with_changes = 0, countersigned = 0;
  for (uint64_t seed = first; seed < first + count; ++seed) {
    RunResult r = run_seed(seed);
    ASSERT_TRUE(r.failure.empty()) << "seed " << seed << ": " << r.failure
                                   << " (replay: Z1_SIM_FIRST_SEED=" << seed << " Z1_SIM_SEEDS=1)";
    if (r.decide_time_after_heal > worst) {
      worst = r.decide_time_after_heal;
      worst_seed = seed;
    }
    with_byzantine += r.had_byzantine;
    caught += r.evidence_expected;
    split += r.split_proposals;
    changed += r.set_changes;
    with_changes += r.set_changes > 0;
    countersigned += r.commit_signatures;
  }
  // Most runs with a double-voter must have shown it to some engine.
  EXPECT_GE(caught * 2, with_byzantine);
  // The adversity the runs are meant to contain did happen: split
  // proposals, changed sets in a good share of the runs, and signatures
  // added to learned commits.
  if (count >= 100) {
    EXPECT_GT(split, 0u);
    EXPECT_GE(with_changes * 4, count);
    EXPECT_GT(countersigned, 0u);
  }
  std::printf("simulated %llu seeds (%llu with a double-voter, caught in %llu; %llu split "
              "proposals; %llu set changes in %llu runs; %llu commit signatures added); worst time to "
              "decide %llu blocks after healing: %llu ms (seed %llu)\n",
              static_cast<unsigned long long>(count), static_cast<unsigned long long>(with_byzantine),
              static_cast<unsigned long long>(caught), static_cast<unsigned long long>(split),
              static_cast<unsigned long long>(changed), static_cast<unsigned long long>(with_changes),
              static_cast<unsigned long long>(countersigned),
              3ull, static_cast<unsigned long long>(worst), static_cast<unsigned long long>(worst_seed));
}

}  // namespace
}  // namespace z1
