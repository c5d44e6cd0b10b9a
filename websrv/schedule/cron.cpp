// The cron scheduler: the timing thread that starts jobs at the times their
// schedules give, and the job threads with their panic reports.
#include "websrv/schedule/cron.h"

#include <execinfo.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

#include "utils/stdlog.h"

namespace websrv {
namespace {

// A sleep of the timing thread lasts at most this long, so that a step of the
// wall clock is noticed within it.
constexpr Clock::Duration kMaxSleep = std::chrono::seconds(1);

std::string CurrentStack() {
  std::vector<void*> frames(4096);
  const int n = backtrace(frames.data(), static_cast<int>(frames.size()));
  struct FreeSymbols {
    void operator()(char** p) const { std::free(p); }
  };
  std::unique_ptr<char*, FreeSymbols> symbols(backtrace_symbols(frames.data(), n));
  std::string out;
  for (int i = 0; i < n && out.size() <= kMaxStackBytes; ++i) {
    if (symbols) {
      out += symbols.get()[i];
    } else {
      char buf[32];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, reinterpret_cast<std::uintptr_t>(frames[i]), 16);
      out += "0x";
      out.append(buf, ec == std::errc() ? end : buf);
    }
    out += '\n';
  }
  return out;
}

}  // namespace

std::string FormatPanicEntry(std::string_view what, std::string_view stack) {
  std::string entry = "cron: panic running job: ";
  entry += what;
  entry += '\n';
  entry += stack.substr(0, kMaxStackBytes);
  return entry;
}

CronScheduler::CronScheduler(TimeZone zone, Clock& clock, PanicSink panic_sink, Heartbeat heartbeat)
    : zone_(zone), clock_(clock), panic_sink_(std::move(panic_sink)), heartbeat_(std::move(heartbeat)) {
  if (!panic_sink_) {
    panic_sink_ = [](std::string_view entry) { stdlog::Output(entry); };
  }
}

CronScheduler::~CronScheduler() { Stop(); }

std::expected<CronScheduler::EntryId, Error> CronScheduler::AddFunc(std::string_view expr, Job job) {
  auto schedule = CronSchedule::Parse(expr);
  if (!schedule) return std::unexpected(schedule.error());
  std::scoped_lock lock(mu_);
  const EntryId id = next_id_++;
  entries_.emplace(id, Entry{*schedule, std::move(job), std::nullopt, false});
  wake_.request_stop();  // a running timing thread plans the new entry at once
  return id;
}

std::expected<void, Error> CronScheduler::Start() {
  std::scoped_lock start_stop(start_stop_mu_);
  if (timer_.joinable()) return {};
  {
    std::scoped_lock lock(mu_);
    wake_ = std::stop_source();
  }
  try {
    timer_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  } catch (const std::system_error& e) {
    return std::unexpected(Error{std::string("cron: cannot start: ") + e.what()});
  }
  return {};
}

void CronScheduler::Stop() {
  std::scoped_lock start_stop(start_stop_mu_);
  if (timer_.joinable()) {
    {
      std::scoped_lock lock(mu_);
      timer_.request_stop();
      wake_.request_stop();
    }
    timer_.join();
  }
  std::list<JobThread> jobs;
  {
    std::scoped_lock lock(mu_);
    jobs.swap(jobs_);
  }
  for (JobThread& j : jobs) j.thread.join();
}

std::optional<Clock::TimePoint> CronScheduler::NextRun(EntryId id) const {
  std::scoped_lock lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end() || !it->second.planned) return std::nullopt;
  return it->second.next;
}

std::size_t CronScheduler::JobThreads() const {
  std::scoped_lock lock(mu_);
  return jobs_.size();
}

void CronScheduler::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  Clock::TimePoint last = clock_.Now();
  for (auto& [id, e] : entries_) {
    e.next = e.schedule.Next(last, zone_);
    e.planned = true;
  }
  while (!stop.stop_requested()) {
    Clock::TimePoint wake = last + kMaxSleep;
    for (const auto& [id, e] : entries_) {
      if (e.planned && e.next && *e.next < wake) wake = *e.next;
    }
    if (wake_.stop_requested()) wake_ = std::stop_source();
    const std::stop_token woken = wake_.get_token();
    lock.unlock();
    // From this loop, not from a job: a pass that runs for hours on its own
    // thread keeps the beat going, a loop that hangs stops it.
    if (heartbeat_) heartbeat_();
    clock_.SleepUntil(wake, woken);
    lock.lock();
    if (stop.stop_requested()) break;

    const Clock::TimePoint now = clock_.Now();
    const bool stepped_back = now < last;
    last = now;
    ReapFinishedJobs();
    for (auto& [id, e] : entries_) {
      if (e.planned && !stepped_back && e.next && *e.next <= now) Launch(e.job);
      if (!e.planned || stepped_back || (e.next && *e.next <= now)) {
        e.next = e.schedule.Next(now, zone_);
        e.planned = true;
      }
    }
  }
}

void CronScheduler::Launch(const Job& job) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread t([this, job, done] {
      RunJob(job);
      done->store(true);
    });
    jobs_.push_back(JobThread{std::move(t), std::move(done)});
  } catch (const std::system_error& e) {
    panic_sink_(std::string("cron: cannot start job: ") + e.what());
  }
}

void CronScheduler::ReapFinishedJobs() {
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = jobs_.erase(it);
    } else {
      ++it;
    }
  }
}

void CronScheduler::RunJob(const Job& job) {
  std::string entry;
  try {
    job();
    return;
  } catch (const std::exception& e) {
    entry = FormatPanicEntry(e.what(), CurrentStack());
  } catch (...) {
    entry = FormatPanicEntry("unknown exception", CurrentStack());
  }
  try {
    panic_sink_(entry);
  } catch (...) {
    // Nowhere left to report to; the job is over either way.
  }
}

}  // namespace websrv
