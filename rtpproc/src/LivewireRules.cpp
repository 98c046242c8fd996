/*
 * Forces the settings to the Livewire convention for each side marked as Livewire, and logs each
 * forced value at verbose level. Each Livewire side gets the fixed port. A Livewire input also
 * gets the fixed payload type, and a Livewire output gets the fixed sample format.
 */
#include "rtpproc/LivewireRules.h"

#include "plog/Log.h"
#include "rtpproc/Help.h"

namespace rtpproc {

// Returns 0 when the output is not Livewire, meaning there is no separate output payload type.
// Otherwise it returns kLivewirePayloadType, which the caller uses as the output payload.
std::uint8_t ApplyLivewireRules(ProcessorSettings &settings) {
  std::uint8_t outputPayloadType = 0;
  if (settings.srcLivewire && settings.srcPort != kLivewirePort) {
    settings.srcPort = kLivewirePort;
    LOG_CONSOLE(plog::verbose) << "Livewire input: force port to " << kLivewirePort;
  }
  if (settings.dstLivewire && settings.dstPort != kLivewirePort) {
    settings.dstPort = kLivewirePort;
    LOG_CONSOLE(plog::verbose) << "Livewire output: force port to " << kLivewirePort;
  }
  if (settings.srcLivewire && settings.payloadType != kLivewirePayloadType) {
    settings.payloadType = kLivewirePayloadType;
    LOG_CONSOLE(plog::verbose) << "Livewire: force input payload_type to "
                               << static_cast<int>(kLivewirePayloadType);
  }
  // Unlike the input rule above, the output line is logged even when nothing differs, because the
  // output type is always returned rather than written into the settings.
  if (settings.dstLivewire) {
    LOG_CONSOLE(plog::verbose) << "Livewire: force output payload_type to "
                               << static_cast<int>(kLivewirePayloadType);
    outputPayloadType = kLivewirePayloadType;
    if (settings.sampleFormat != kLivewireSampleFormat) {
      LOG_CONSOLE(plog::verbose) << "Livewire: force sample format to "
                                 << SampleFormatName(kLivewireSampleFormat);
      settings.sampleFormat = kLivewireSampleFormat;
    }
  }
  return outputPayloadType;
}

} // namespace rtpproc
