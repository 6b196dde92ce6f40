/*
 * Queues parcels of samples under mu_ and lets one task send them in turn to the main destination.
 * A hand-over appends to parcels_; Run moves the front parcel to in_flight_, has Deliver send or
 * keep it, and clears it. StoreAllAndStop sets stopped_, after which hand-overs go straight to
 * Keep, and passes what is left in the lists to Keep as well.
 */
#include "pipeline/courier.h"

#include <utility>

#include "common/thread_name.h"
#include "log/log.h"
#include "pipeline/retry.h"

namespace agent::pipeline {
namespace {

size_t SizeOf(const auto& parcel) {
  return std::visit([](const auto& samples) { return samples.size(); }, parcel);
}

}  // namespace

Courier::Courier(ConfigStore& config, Clock& clock, Random& random, Destination& main, ResendStore& store)
    : config_(config), clock_(clock), random_(random), main_(main), store_(store) {}

Courier::~Courier() = default;  // the task is asked to stop and joined

void Courier::Start() {
  task_ = NamedThread("courier", [this](std::stop_token stop) { Run(stop); });
}

void Courier::HandTexts(std::vector<StringMetricValue> samples) {
  if (!samples.empty()) Hand(std::move(samples));
}

void Courier::HandToMain(std::vector<MetricValue> samples) {
  if (!samples.empty()) Hand(std::move(samples));
}

void Courier::Hand(Parcel parcel) {
  {
    // The test and the append share one lock with StoreAllAndStop, so a parcel is either queued
    // before stopped_ is set, and collected there, or kept below.
    std::lock_guard lock(mu_);
    if (!stopped_) {
      parcels_.push_back(std::move(parcel));
      wake_.notify_one();
      return;
    }
  }
  // Outside the lock, so that other hand-overs need not wait for the store.
  Keep(parcel, *config_.Get());
}

void Courier::Run(std::stop_token stop) {
  while (true) {
    {
      std::unique_lock lock(mu_);
      // At a stop the wait returns the predicate's value, which is true while parcels remain; the
      // second test leaves those to StoreAllAndStop.
      if (!wake_.wait(lock, stop, [this] { return !parcels_.empty(); }) || stop.stop_requested()) return;
      // Both steps happen under one lock, so StoreAllAndStop finds the parcel in one of the two
      // lists.
      in_flight_.push_back(std::move(parcels_.front()));
      parcels_.pop_front();
    }
    // Unlocked, so hand-overs go on during the send. The reference stays valid because this task
    // alone changes in_flight_; StoreAllAndStop only copies it.
    Deliver(in_flight_.front(), stop);
    {
      std::lock_guard lock(mu_);
      in_flight_.clear();
    }
    idle_.notify_all();
    ++deliveries_done;
  }
}

void Courier::Deliver(const Parcel& parcel, std::stop_token stop) {
  const auto config = config_.Get();
  if (main_.window.IsOpen(UnixSeconds(clock_.Now())) || !TryThreeTimes(parcel, stop)) Keep(parcel, *config);
}

bool Courier::TryThreeTimes(const Parcel& parcel, std::stop_token stop) {
  return SendWithRetries(
      main_.retries, [&](int64_t bound) { return clock_.SleepFor(std::chrono::seconds(random_.Int(bound)), stop); },
      [&](int attempt) {
        if (const auto* texts = std::get_if<std::vector<StringMetricValue>>(&parcel)) return main_.SendTexts(*texts);
        return main_.Send(std::get<std::vector<MetricValue>>(parcel), attempt);
      },
      [&](int attempt) {
        log::Errorf("[cache][courier] sender to transfer failed, retry {}", attempt);
        return !stop.stop_requested();
      });
}

void Courier::Keep(const Parcel& parcel, const GlobalConfig& config) {
  if (!config.resend.enabled) {
    log::Warnf("[cache][courier] resend.enabled is false: {} samples not delivered to the transfer service are dropped",
               SizeOf(parcel));
    return;
  }
  if (const auto* texts = std::get_if<std::vector<StringMetricValue>>(&parcel))
    store_.Store(TextResendDir(config), *texts);
  else
    store_.Store(main_.ResendDir(config), std::get<std::vector<MetricValue>>(parcel));
}

void Courier::StoreAllAndStop(std::chrono::milliseconds limit) {
  // Asked before the wait below, so that a retry pause ends early instead of using up the limit.
  task_.request_stop();
  std::vector<Parcel> pending;
  {
    std::unique_lock lock(mu_);
    stopped_ = true;
    // A delivery in progress sees the stop, ends its pauses and stores its parcel itself.
    const bool idle = idle_.wait_for(lock, limit, [this] { return in_flight_.empty(); });
    // If that send succeeds after all, its samples are both delivered and kept.
    if (!idle) pending = in_flight_;  // still on the wire: keep a copy (at least once)
    // Added behind the copy of the parcel on the wire, so Keep gets them in hand-over order.
    for (Parcel& parcel : parcels_) pending.push_back(std::move(parcel));
    parcels_.clear();
  }
  if (pending.empty()) return;
  const auto config = config_.Get();
  size_t samples = 0;
  for (const Parcel& parcel : pending) {
    Keep(parcel, *config);
    samples += SizeOf(parcel);
  }
  if (config->resend.enabled) log::Infof("[cache][StoreAllAndStop] stored {} plugin samples for resending", samples);
}

size_t Courier::Held() const {
  std::lock_guard lock(mu_);
  return parcels_.size();
}

}  // namespace agent::pipeline
