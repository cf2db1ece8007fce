// SPDX-License-Identifier: BSD-2-Clause-Patent
// The PCIe controller's DMA engine: register banks, single and descriptor-list
// transfers between host memory and video memory, and their faults.
#include "sim/vx5310/DmaEngine.h"

#include "sim/vx5310/ChipRegisters.h"

namespace vx {

namespace {

// Models two transfer directions that share one set of bank offsets, with the channel select
// choosing whose bank those offsets reach. A doorbell copies the bank into that direction's job
// and works out when it is due; the bytes move only when the job finishes, either inside the
// doorbell write if it is already due or in a later Complete call. Device addresses alone decide
// whether an end of a transfer is video or host memory; the direction does not. Software enables a
// direction, fills its bank, rings the doorbell, then reads the status and clears it.
constexpr uint32_t kEnableBit = 1u << 0;
constexpr uint32_t kClearDone = 1u << 0;
constexpr uint32_t kDescriptorValid = 1u << 0;
constexpr uint32_t kDescriptorLast = 1u << 3;
constexpr uint32_t kDescriptorBytes = 24;
constexpr uint32_t kLinkBytes = 16;
constexpr uint32_t kBounceBytes = 512;

// The lower bound is tested first so that the subtraction cannot wrap. The window may be larger
// than the memory behind it: with 64 MiB of video memory, 0x44000000 still counts as video, at
// offset 0x4000000, so callers must also check the range with Contains.
bool IsVideo(uint64_t deviceAddress) {
  return deviceAddress >= reg::kVideoDeviceBase &&
         deviceAddress - reg::kVideoDeviceBase < reg::kVideoWindowBytes;
}

uint64_t Join(uint32_t low, uint32_t high) { return low | (static_cast<uint64_t>(high) << 32); }

bool ReadDevice(uint64_t address, void* out, uint64_t length, const DmaContext& c) {
  if (IsVideo(address)) {
    uint64_t offset = address - reg::kVideoDeviceBase;
    if (!c.video.Contains(offset, length)) return false;
    __builtin_memcpy(out, c.video.bytes + offset, length);
    return true;
  }
  // Only host addresses get this far, so a descriptor list kept in video memory can still be
  // fetched while bus mastering is off.
  if (!c.busMaster) {
    ++c.counters->dmaWithoutBusMaster;  // the read is never issued
    return false;
  }
  return c.host->read != nullptr && c.host->read(c.host->context, address, out, length);
}

bool WriteDevice(uint64_t address, const void* in, uint64_t length, const DmaContext& c) {
  if (IsVideo(address)) {
    uint64_t offset = address - reg::kVideoDeviceBase;
    if (!c.video.Contains(offset, length)) return false;
    __builtin_memcpy(c.video.bytes + offset, in, length);
    return true;
  }
  if (!c.busMaster) {
    ++c.counters->dmaWithoutBusMaster;  // the write is never issued
    return false;
  }
  return c.host->write != nullptr && c.host->write(c.host->context, address, in, length);
}

// A template so that the const callers, Read and Owns, get a const pointer and Write a mutable one
// from the same offset table.
template <typename Bank>
auto* BankField(Bank& bank, uint32_t pcieOffset) {
  // A typed null, because every return must deduce the same pointer type and a bare nullptr would
  // not.
  decltype(&bank.ctrl) none = nullptr;
  switch (pcieOffset) {
    case reg::kDmaChannelControl: return &bank.ctrl;
    case reg::kDmaChannelControl + 4: return &bank.reserved74;
    case reg::kDmaSize: return &bank.size;
    case reg::kDmaSourceLow: return &bank.srcLow;
    case reg::kDmaSourceHigh: return &bank.srcHigh;
    case reg::kDmaDestinationLow: return &bank.dstLow;
    case reg::kDmaDestinationHigh: return &bank.dstHigh;
    case reg::kDmaListLow: return &bank.listLow;
    case reg::kDmaListHigh: return &bank.listHigh;
    default: return none;
  }
}

}  // namespace

// Any select other than from-host channel 0 reaches to-host channel 0.
DmaEngine::Direction DmaEngine::SelectedBank() const {
  return select_ == reg::kDmaChannelFromHost ? kFromHost : kToHost;
}

void DmaEngine::Init() {
  select_ = 0;
  for (uint32_t d = 0; d < kDirections; ++d) {
    banks_[d] = Bank{};
    ports_[d] = Port{};
    jobs_[d] = Job{};
  }
}

bool DmaEngine::Owns(uint32_t pcieOffset) const {
  switch (pcieOffset) {
    case reg::kDmaToHostEnable:
    case reg::kDmaToHostDoorbell:
    case reg::kDmaFromHostEnable:
    case reg::kDmaFromHostDoorbell:
    case reg::kDmaToHostStatus:
    case reg::kDmaToHostMask:
    case reg::kDmaToHostClear:
    case reg::kDmaFromHostStatus:
    case reg::kDmaFromHostMask:
    case reg::kDmaFromHostClear:
    case reg::kDmaChannelSelect:
      return true;
    default:
      // Either bank would do here, since only the offset decides whether a field exists.
      return BankField(banks_[kToHost], pcieOffset) != nullptr;
  }
}

uint32_t DmaEngine::Read(uint32_t pcieOffset) const {
  switch (pcieOffset) {
    case reg::kDmaToHostEnable: return ports_[kToHost].enable;
    case reg::kDmaFromHostEnable: return ports_[kFromHost].enable;
    case reg::kDmaToHostStatus: return ports_[kToHost].status;
    case reg::kDmaFromHostStatus: return ports_[kFromHost].status;
    case reg::kDmaToHostMask: return ports_[kToHost].mask;
    case reg::kDmaFromHostMask: return ports_[kFromHost].mask;
    case reg::kDmaChannelSelect: return select_;
    default: break;
  }
  const uint32_t* field = BankField(banks_[SelectedBank()], pcieOffset);
  return field ? *field : 0;  // doorbells and clears read 0
}

void DmaEngine::Write(uint32_t pcieOffset, uint32_t value, const DmaContext& context) {
  switch (pcieOffset) {
    case reg::kDmaToHostEnable: ports_[kToHost].enable = value; return;
    case reg::kDmaFromHostEnable: ports_[kFromHost].enable = value; return;
    case reg::kDmaToHostMask: ports_[kToHost].mask = value; return;
    case reg::kDmaFromHostMask: ports_[kFromHost].mask = value; return;
    case reg::kDmaToHostClear:
      // Clears the whole status word, and only when bit 0 is written as one; a running job is not
      // touched.
      if (value & kClearDone) ports_[kToHost].status = 0;
      return;
    case reg::kDmaFromHostClear:
      if (value & kClearDone) ports_[kFromHost].status = 0;
      return;
    case reg::kDmaToHostDoorbell:
      Start(kToHost, context);
      return;
    case reg::kDmaFromHostDoorbell:
      Start(kFromHost, context);
      return;
    case reg::kDmaToHostStatus:
    case reg::kDmaFromHostStatus:
      return;  // read-only
    case reg::kDmaChannelSelect: select_ = value; return;
    default: break;
  }
  if (uint32_t* field = BankField(banks_[SelectedBank()], pcieOffset)) *field = value;
}

// Copies straight into or out of video memory when at least one end lies there, and goes through a
// stack buffer only between two host addresses. A false return there may leave earlier chunks
// already written.
bool DmaEngine::Move(uint64_t destination, uint64_t source, uint64_t length, const DmaContext& c) {
  if (IsVideo(source)) {
    uint64_t offset = source - reg::kVideoDeviceBase;
    if (!c.video.Contains(offset, length)) return false;
    if (IsVideo(destination)) {
      uint64_t to = destination - reg::kVideoDeviceBase;
      if (!c.video.Contains(to, length)) return false;
      // Both ranges were checked before any byte moves, and memmove keeps overlapping source and
      // destination correct.
      __builtin_memmove(c.video.bytes + to, c.video.bytes + offset, length);
      return true;
    }
    return WriteDevice(destination, c.video.bytes + offset, length, c);
  }
  if (IsVideo(destination)) {
    uint64_t to = destination - reg::kVideoDeviceBase;
    if (!c.video.Contains(to, length)) return false;
    return ReadDevice(source, c.video.bytes + to, length, c);
  }
  uint8_t bounce[kBounceBytes];
  for (uint64_t done = 0; done < length;) {
    // The last chunk takes the remainder: 1,200 bytes go as 512, 512 and 176.
    uint64_t chunk = length - done < kBounceBytes ? length - done : kBounceBytes;
    if (!ReadDevice(source + done, bounce, chunk, c) || !WriteDevice(destination + done, bounce, chunk, c)) return false;
    done += chunk;
  }
  return true;
}

// Walks the list from address, adding up sizes and, where asked, elements and packets. With move
// false it only measures, which Start uses for timing; Finish walks again with move true, so the
// list must stay intact in memory until the transfer is done. On failure the totals keep the
// elements already passed.
bool DmaEngine::RunList(uint64_t address, const DmaContext& c, uint64_t* bytes, bool move, uint64_t* elements,
                        uint64_t* packets) {
  // A list without a loop visits every 16-byte slot of video memory at most once.
  const uint64_t maxSteps = c.video.size / kLinkBytes + 1;
  // Links count as steps too, so a list that links back to itself ends here. With 64 MiB of video
  // memory the limit is 4,194,305 steps.
  for (uint64_t walked = 0; walked < maxSteps; ++walked) {
    uint32_t element[kDescriptorBytes / 4];
    // Only the 16 bytes a link needs are read at first, so a link may sit at the very end of
    // readable memory; the full 24 are fetched once the element proves to be a descriptor.
    if (!ReadDevice(address, element, kLinkBytes, c)) return false;
    const uint32_t control = element[0];
    // Must come before the valid test: a link's control word is 6, which has bit 0 clear and would
    // otherwise be rejected.
    if (control == reg::kDescriptorLink) {
      address = Join(element[2], element[3]);
      continue;
    }
    if (!(control & kDescriptorValid)) return false;
    if (!ReadDevice(address, element, kDescriptorBytes, c)) return false;
    const uint32_t size = element[1];
    if (move && !Move(Join(element[4], element[5]), Join(element[2], element[3]), size, c)) return false;
    *bytes += size;
    if (elements != nullptr) ++*elements;
    if (packets != nullptr) *packets += c.clock.Packets(size);
    // Control 9 has both the valid and the last bit set and ends the walk; control 1 goes on to
    // the element 24 bytes further.
    if (control & kDescriptorLast) return true;
    address += kDescriptorBytes;
  }
  return false;  // a list that never ends
}

// The doorbell takes the bank as it stands; a doorbell while the direction
// is still busy is lost.
void DmaEngine::Start(Direction direction, const DmaContext& c) {
  // Without the enable bit the doorbell has no effect and no counter records it.
  if (!(ports_[direction].enable & kEnableBit)) return;
  Job& job = jobs_[direction];
  if (job.busy) {
    ++c.counters->dmaOverruns;
    return;
  }
  // Finish works from this copy, so the bank registers can be rewritten for the next transfer
  // while this one runs.
  job.bank = banks_[direction];
  uint64_t bytes = 0, packets = 0;
  if (job.bank.ctrl == reg::kDmaControlSingle) {
    bytes = job.bank.size;
    packets = c.clock.Packets(bytes);
  } else if (job.bank.ctrl == reg::kDmaControlList) {
    (void)RunList(Join(job.bank.listLow, job.bank.listHigh), c, &bytes, false, nullptr, &packets);
  }
  // Set even when the control word is neither known value or the list could not be walked; such a
  // job still runs its time and is judged in Finish.
  job.busy = true;
  // The part's first fetch, then every element's payload in packets at the link's rate.
  job.doneAtNs = c.clock.DoneAt(c.clock.DmaNs(bytes, packets));
  if (job.doneAtNs <= c.clock.nowNs) Finish(direction, c);
}

void DmaEngine::Complete(const DmaContext& c) {
  // Jobs due in the same call finish in index order, not in order of their due times.
  for (uint32_t d = 0; d < kDirections; ++d) {
    if (jobs_[d].busy && jobs_[d].doneAtNs <= c.clock.nowNs) Finish(static_cast<Direction>(d), c);
  }
}

void DmaEngine::Finish(Direction direction, const DmaContext& c) {
  Job& job = jobs_[direction];
  // Cleared before the outcome is known, so the direction takes a new doorbell even when the done
  // status is held back.
  job.busy = false;
  const Bank& bank = job.bank;
  bool ok = false;
  uint64_t bytes = 0;
  // Remembered so that a failure can be told apart below: if the counter has moved, bus mastering
  // was the cause and no DMA fault is added.
  const uint64_t notIssued = c.counters->dmaWithoutBusMaster;
  uint64_t elements = 0;
  if (bank.ctrl == reg::kDmaControlSingle) {
    ok = Move(Join(bank.dstLow, bank.dstHigh), Join(bank.srcLow, bank.srcHigh), bank.size, c);
    bytes = bank.size;
  } else if (bank.ctrl == reg::kDmaControlList) {
    ok = RunList(Join(bank.listLow, bank.listHigh), c, &bytes, true, &elements);
  }
  if (ok) {
    ++c.counters->dmaTransfers;
    c.counters->dmaBytes += bytes;
    c.counters->dmaDescriptors += elements;
  } else if (c.counters->dmaWithoutBusMaster == notIssued) {
    ++c.counters->dmaFaults;  // not a transfer that bus mastering held back
  }
  if (c.faults->dmaDoneNeverComes) return;
  // The chip documents only the done bit: a transfer the host side refused
  // ends done all the same.
  ports_[direction].status = reg::kDmaStatusDone;
}

}  // namespace vx
