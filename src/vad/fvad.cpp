// libfvad's API over the WebRTC VAD core (the same construction as libfvad's own fvad.c): the
// detector is the core state plus the chosen rate; the core's public wrapper is not used because it
// neither survives an allocation failure nor keeps a rate.
#include "vad/fvad.h"

#include <cstdlib>
#include <mutex>
#include <new>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-enum-enum-conversion"  // C header compiled as C++20
#include "webrtc/common_audio/signal_processing/include/signal_processing_library.h"
extern "C" {
#include "webrtc/common_audio/vad/vad_core.h"
}
#pragma GCC diagnostic pop

struct Fvad {
  VadInstT core;
  int rate;
};

namespace {

constexpr int kRates[] = {8000, 16000, 32000, 48000};
constexpr size_t kFrameMs[] = {10, 20, 30};

// The signal-processing library picks its implementations once per process.
void init_spl_once() {
  static std::once_flag once;
  std::call_once(once, [] { WebRtcSpl_Init(); });
}

bool valid_length(int rate, size_t length) {
  for (size_t ms : kFrameMs) {
    if (static_cast<size_t>(rate / 1000) * ms == length) return true;
  }
  return false;
}

}  // namespace

extern "C" {

Fvad* fvad_new(void) {
  init_spl_once();
  auto* inst = static_cast<Fvad*>(std::malloc(sizeof(Fvad)));
  if (inst == nullptr) return nullptr;
  fvad_reset(inst);
  return inst;
}

void fvad_free(Fvad* inst) { std::free(inst); }

void fvad_reset(Fvad* inst) {
  if (inst == nullptr) return;
  WebRtcVad_InitCore(&inst->core);  // cannot fail for a non-null instance; sets mode 0
  inst->rate = 8000;
}

int fvad_set_mode(Fvad* inst, int mode) {
  if (inst == nullptr) return -1;
  return WebRtcVad_set_mode_core(&inst->core, mode) == 0 ? 0 : -1;
}

int fvad_set_sample_rate(Fvad* inst, int sample_rate) {
  if (inst == nullptr) return -1;
  for (int r : kRates) {
    if (r == sample_rate) {
      inst->rate = r;
      return 0;
    }
  }
  return -1;
}

int fvad_process(Fvad* inst, const int16_t* frame, size_t length) {
  if (inst == nullptr || frame == nullptr || !valid_length(inst->rate, length)) return -1;
  int rv = -1;
  switch (inst->rate) {
    case 8000: rv = WebRtcVad_CalcVad8khz(&inst->core, frame, length); break;
    case 16000: rv = WebRtcVad_CalcVad16khz(&inst->core, frame, length); break;
    case 32000: rv = WebRtcVad_CalcVad32khz(&inst->core, frame, length); break;
    case 48000: rv = WebRtcVad_CalcVad48khz(&inst->core, frame, length); break;
    default: return -1;
  }
  if (rv < 0) return -1;
  return rv > 0 ? 1 : 0;
}

}  // extern "C"
