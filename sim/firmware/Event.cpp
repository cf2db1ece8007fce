// SPDX-License-Identifier: BSD-2-Clause-Patent
// Events, timers, the TPL and virtual time: event creation, signalling and notify
// dispatch, and the timer events that Stall and AdvanceTime bring due.
//
// As the platform does it:
// - CreateEvent refuses unknown types, WAIT together with SIGNAL, and a
//   notify event without a function or with a TPL at or below
//   TPL_APPLICATION or above TPL_HIGH_LEVEL.
// - A notify function runs at its own TPL once the TPL drops below it,
//   the highest level first, in signal order within a level. Signalling one
//   event of a group signals the whole group.
// - Timers come due as virtual time passes (Stall, WaitForEvent, AdvanceTime)
//   and fire only below TPL_HIGH_LEVEL; a periodic timer with period 0 fires
//   every tick.
// - SetTimer needs a timer event; CheckEvent and WaitForEvent refuse a
//   notify-signal event; WaitForEvent only runs at TPL_APPLICATION.
// Stricter on purpose (each a recorded violation): raising the TPL below the
// current level or above TPL_HIGH_LEVEL, restoring it above the current
// level, a notify function that returns at another TPL, closing what is not
// a live event, and a WaitForEvent that nothing signals within an hour of
// virtual time.
#include "sim/firmware/FirmwareCore.h"

#include <algorithm>

namespace sim {

namespace {

// A zero-period periodic timer fires once per tick, as on a timer interrupt.
constexpr uint64_t kTickNs = 1000000;
// WaitForEvent gives up (and records a violation) after this much virtual time.
constexpr uint64_t kWaitLimitNs = 3600ULL * 1000000000ULL;
constexpr uint64_t kWaitLimitSteps = 1000000;

}  // namespace

EventRecord* Firmware::Impl::E(EFI_EVENT e) const {
  if (e == nullptr || !liveEventSet.count(e)) return nullptr;
  return static_cast<EventRecord*>(e);
}

EFI_STATUS Firmware::Impl::NewEvent(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notify,
                                    const VOID* context, const EFI_GUID* group, EFI_EVENT* event) {
  if (event == nullptr) return EFI_INVALID_PARAMETER;
  constexpr UINT32 kKnown = EVT_TIMER | EVT_RUNTIME | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL |
                            EVT_SIGNAL_EXIT_BOOT_SERVICES | EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE;
  if ((type & ~kKnown) != 0) return EFI_INVALID_PARAMETER;
  if ((type & EVT_NOTIFY_WAIT) && (type & EVT_NOTIFY_SIGNAL)) return EFI_INVALID_PARAMETER;
  if (type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) {
    if (notify == nullptr || notifyTpl <= TPL_APPLICATION || notifyTpl > TPL_HIGH_LEVEL) {
      return EFI_INVALID_PARAMETER;
    }
  }
  if (group != nullptr && (type == EVT_SIGNAL_EXIT_BOOT_SERVICES || type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE)) {
    return EFI_INVALID_PARAMETER;
  }
  allEvents.push_back(std::make_unique<EventRecord>());
  EventRecord* rec = allEvents.back().get();
  rec->serial = nextSerial++;
  rec->type = type;
  rec->tpl = notifyTpl;
  rec->notify = notify;
  rec->context = const_cast<VOID*>(context);
  if (group != nullptr) {
    rec->hasGroup = true;
    rec->group = *group;
  }
  liveEvents.push_back(rec);
  liveEventSet.insert(rec);
  *event = rec;
  return EFI_SUCCESS;
}

void Firmware::Impl::Queue(EventRecord* e) {
  if (!e->queued) {
    e->queued = true;
    e->queueOrder = ++queueCounter;
  }
}

void Firmware::Impl::SignalOne(EventRecord* e) {
  if (e->signaled) return;
  e->signaled = true;
  if (e->type & EVT_NOTIFY_SIGNAL) Queue(e);
}

void Firmware::Impl::Signal(EventRecord* e) {
  if (e->hasGroup) {
    EFI_GUID group = e->group;
    for (EventRecord* other : std::vector<EventRecord*>(liveEvents)) {
      if (other->hasGroup && SameGuid(other->group, group)) SignalOne(other);
    }
  } else {
    SignalOne(e);
  }
}

// Runs every queued notification whose TPL is above the current one, the
// highest first, each at its own TPL.
void Firmware::Impl::RunNotifies() {
  for (;;) {
    EventRecord* next = nullptr;
    for (EventRecord* e : liveEvents) {
      if (!e->queued || e->tpl <= tpl) continue;
      if (next == nullptr || e->tpl > next->tpl || (e->tpl == next->tpl && e->queueOrder < next->queueOrder)) {
        next = e;
      }
    }
    if (next == nullptr) return;
    next->queued = false;
    if (next->type & EVT_NOTIFY_SIGNAL) next->signaled = false;
    EFI_TPL saved = tpl;
    tpl = next->tpl;
    next->notify(next, next->context);
    if (tpl != next->tpl) {
      Violate("notify function of event#" + std::to_string(next->serial) + " returned at TPL " +
              std::to_string(tpl) + ", entered at " + std::to_string(next->tpl));
    }
    tpl = saved;
  }
}

void Firmware::Impl::Advance(uint64_t ns) {
  uint64_t target = now + ns;
  for (;;) {
    EventRecord* due = nullptr;
    if (tpl < TPL_HIGH_LEVEL) {
      for (EventRecord* e : liveEvents) {
        if (e->armed && e->due <= target && (due == nullptr || e->due < due->due)) due = e;
      }
    }
    if (due == nullptr) break;
    if (due->due > now) now = due->due;
    bool wasPending = due->signaled;
    if (due->period != 0) {
      due->due += due->period;
      if (wasPending && due->due <= target) due->due += ((target - due->due) / due->period + 1) * due->period;
    } else {
      due->armed = false;
    }
    Signal(due);
    RunNotifies();
    target = std::max(target, now);
  }
  now = std::max(now, target);
}

EFI_STATUS Firmware::Impl::Check(EFI_EVENT event) {
  EventRecord* e = E(event);
  if (e == nullptr || (e->type & EVT_NOTIFY_SIGNAL)) return EFI_INVALID_PARAMETER;
  if (!e->signaled && (e->type & EVT_NOTIFY_WAIT)) {
    Queue(e);
    RunNotifies();
    e = E(event);
    if (e == nullptr) return EFI_NOT_READY;
  }
  if (e->signaled) {
    e->signaled = false;
    return EFI_SUCCESS;
  }
  return EFI_NOT_READY;
}

namespace {

EFI_TPL EFIAPI BsRaiseTPL(EFI_TPL NewTpl) {
  Impl& I = Impl::Cur();
  I.Enter("RaiseTPL");
  EFI_TPL old = I.tpl;
  if (NewTpl < old) {
    I.Violate("RaiseTPL(" + std::to_string(NewTpl) + ") below the current TPL " + std::to_string(old));
  }
  if (NewTpl > TPL_HIGH_LEVEL) I.Violate("RaiseTPL(" + std::to_string(NewTpl) + ") above TPL_HIGH_LEVEL");
  I.tpl = NewTpl;
  return old;
}

VOID EFIAPI BsRestoreTPL(EFI_TPL OldTpl) {
  Impl& I = Impl::Cur();
  I.Enter("RestoreTPL");
  if (OldTpl > I.tpl) {
    I.Violate("RestoreTPL(" + std::to_string(OldTpl) + ") above the current TPL " + std::to_string(I.tpl));
  }
  I.tpl = OldTpl;
  I.Advance(0);
  I.RunNotifies();
}

EFI_STATUS EFIAPI BsCreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, VOID* NotifyContext,
                                EFI_EVENT* Event) {
  VX_BS_ENTER("CreateEvent");
  I.TplAtMost("CreateEvent", TPL_NOTIFY);
  return I.NewEvent(Type, NotifyTpl, NotifyFunction, NotifyContext, nullptr, Event);
}

EFI_STATUS EFIAPI BsCreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                  const VOID* NotifyContext, const EFI_GUID* EventGroup, EFI_EVENT* Event) {
  VX_BS_ENTER("CreateEventEx");
  I.TplAtMost("CreateEventEx", TPL_NOTIFY);
  return I.NewEvent(Type, NotifyTpl, NotifyFunction, NotifyContext, EventGroup, Event);
}

EFI_STATUS EFIAPI BsSetTimer(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime) {
  VX_BS_ENTER("SetTimer");
  I.TplAtMost("SetTimer", TPL_HIGH_LEVEL - 1);
  EventRecord* e = I.E(Event);
  if (e == nullptr || !(e->type & EVT_TIMER) || Type > TimerRelative) return EFI_INVALID_PARAMETER;
  switch (Type) {
    case TimerCancel:
      e->armed = false;
      break;
    case TimerRelative:
      e->armed = true;
      e->period = 0;
      e->due = I.now + TriggerTime * 100;
      break;
    case TimerPeriodic:
      e->armed = true;
      e->period = TriggerTime ? TriggerTime * 100 : kTickNs;
      e->due = I.now + e->period;
      break;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BsWaitForEvent(UINTN NumberOfEvents, EFI_EVENT* Event, UINTN* Index) {
  VX_BS_ENTER("WaitForEvent");
  if (I.tpl != TPL_APPLICATION) return EFI_UNSUPPORTED;
  if (NumberOfEvents == 0 || Event == nullptr || Index == nullptr) return EFI_INVALID_PARAMETER;
  uint64_t start = I.now;
  for (uint64_t step = 0;; ++step) {
    for (UINTN i = 0; i < NumberOfEvents; ++i) {
      EFI_STATUS status = I.Check(Event[i]);
      if (status != EFI_NOT_READY) {
        *Index = i;
        return status;
      }
    }
    if (I.now - start >= kWaitLimitNs || step >= kWaitLimitSteps) {
      I.Violate("WaitForEvent: nothing signalled within " + std::to_string((I.now - start) / 1000000) +
                " ms of virtual time");
      return EFI_NOT_READY;
    }
    uint64_t wait = kTickNs;
    for (EventRecord* e : I.liveEvents) {
      if (e->armed) wait = std::min(wait, e->due > I.now ? e->due - I.now : 0);
    }
    I.Advance(wait);
  }
}

EFI_STATUS EFIAPI BsSignalEvent(EFI_EVENT Event) {
  VX_BS_ENTER("SignalEvent");
  EventRecord* e = I.E(Event);
  if (e == nullptr) return EFI_INVALID_PARAMETER;
  I.Signal(e);
  I.RunNotifies();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BsCloseEvent(EFI_EVENT Event) {
  VX_BS_ENTER("CloseEvent");
  I.TplAtMost("CloseEvent", TPL_NOTIFY);
  EventRecord* e = I.E(Event);
  if (e == nullptr) {
    I.Violate("CloseEvent(" + Hex(reinterpret_cast<uintptr_t>(Event)) + "): not a live event");
    return EFI_INVALID_PARAMETER;
  }
  e->live = false;
  e->armed = false;
  e->queued = false;
  I.liveEventSet.erase(e);
  I.liveEvents.erase(std::remove(I.liveEvents.begin(), I.liveEvents.end(), e), I.liveEvents.end());
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BsCheckEvent(EFI_EVENT Event) {
  VX_BS_ENTER("CheckEvent");
  I.TplAtMost("CheckEvent", TPL_NOTIFY);
  return I.Check(Event);
}

EFI_STATUS EFIAPI BsStall(UINTN Microseconds) {
  VX_BS_ENTER("Stall");
  I.Advance(static_cast<uint64_t>(Microseconds) * 1000);
  return EFI_SUCCESS;
}

}  // namespace

void SetEventServices(EFI_BOOT_SERVICES& bs) {
  bs.RaiseTPL = BsRaiseTPL;
  bs.RestoreTPL = BsRestoreTPL;
  bs.CreateEvent = BsCreateEvent;
  bs.CreateEventEx = BsCreateEventEx;
  bs.SetTimer = BsSetTimer;
  bs.WaitForEvent = BsWaitForEvent;
  bs.SignalEvent = BsSignalEvent;
  bs.CloseEvent = BsCloseEvent;
  bs.CheckEvent = BsCheckEvent;
  bs.Stall = BsStall;
}

EFI_TPL Firmware::CurrentTpl() const { return impl_->tpl; }

uint64_t Firmware::NowNs() const { return impl_->now; }

void Firmware::AdvanceTime(uint64_t Ns) { impl_->Advance(Ns); }

size_t Firmware::LiveEvents() const { return impl_->liveEvents.size(); }

}  // namespace sim
