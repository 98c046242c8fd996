/*
 * Prints the usage text. Most option lines show the value the settings hold at that moment, so
 * environment values appear as the defaults. Addresses are printed in dotted form and sample
 * formats by their library name. The text ends with example command lines, the JSON port, and the
 * leader election variables with their current values.
 */
#include "rtpproc/Help.h"

#include "engine/SampleRate.h"
#include "frontend/SharedHelp.h"
#include "frontend/Version.h"
#include "lumatrek.h"
#include "rtpproc/ParseAddress.h"

namespace rtpproc {
namespace {

using engine::kSampleRate;

const char *Bool(bool value) { return value ? "true" : "false"; }

} // namespace

// The library returns null for a code it does not know, and streaming a null char pointer is
// undefined, so an empty name is printed instead.
const char *SampleFormatName(int format) {
  const char *name = lumatrek_GetFormatName(format);
  return name != nullptr ? name : "";
}

void PrintHelp(std::ostream &out, const char *invocationName, const ProgramSettings &settings,
               const char *procVerb) {
  const ProcessorSettings &p = settings.processor;
  const ElectionSettings &e = settings.election;
  // Same guard for a missing program name, which is also used in the example commands below.
  const char *name = invocationName != nullptr ? invocationName : "";

  out << frontend::VersionLine() << '\n';
  out << name << " [-v] [-i srcip] [-p srcport] [-I dstip] [-P dstport] [-j json_port]\n";
  out << "  -i, --srcip=ip|lwr            Livewire channel in or UDP listening specific IP (use "
         "for broadcast) (default RTP_SRC_IP="
      << DottedAddress(p.srcIp) << ")\n";
  out << "  -p, --srcport=port            UDP listening port (default: RTP_SRC_PORT=" << p.srcPort
      << ")\n";
  out << "  -I, --dstip=ip|lwr            Livewire channel out or Send back to this IP (default "
         "RTP_DEST_IP="
      << DottedAddress(p.dstIp) << ")\n";
  out << "  -P, --dstport=port            Send back to this port (default: RTP_DEST_PORT="
      << p.dstPort << ")\n";
  out << "  -B, --srcbind=ip              IP or interface name to bind for input."
      << " Uses source IP if not given (default RTP_BIND_IP=" << DottedAddress(p.bindIp) << ")\n";
  out << "  -G, --dstbind=ip              IP or interface name to bind for output"
      << " (default: RTP_OUT_BIND_IP=" << DottedAddress(p.outBindIp) << ")\n";
  out << "  -t, --payload=pt              Rcv/Send Payload Type (default: RTP_PAYLOAD="
      << static_cast<int>(p.payloadType) << ")\n";
  out << "  -F, --format=format           Sample format (default: RTP_SAMPLE_FORMAT="
      << SampleFormatName(p.sampleFormat) << ")\n";
  out << "                                (S16_LE, S16_BE, S24_LE, S24_BE, S32_LE, S32_BE, "
         "F32_LE, F32_BE)\n";
  // Zero means packets are sent as large as the received ones, so this is described in words
  // rather than printed as 0.
  if (p.framesPerPacket != 0) {
    out << "  -f, --frames=frames           Frames Per Output Packet (default: RTP_FRAMES="
        << p.framesPerPacket << ")\n";
  } else {
    out << "  -f, --frames=frames           Frames Per Output Packet (default: same as "
           "received)\n";
  }
  out << "  -c, --channels=channels       Channels in RTP stream (default: RTP_CHANNELS="
      << static_cast<int>(p.channelCount) << ")\n";
  out << "  -v, --verbose                 Increase verbose level (default PROC_VERB="
      << (procVerb != nullptr ? procVerb : "") << ")\n";
  out << "  -j, --jsonport=json_port      Port for TCP JSON (default: PROC_PORT=" << p.jsonPort
      << ")\n";
  frontend::WriteStorageHelp(out, p);
  // The read-only state line is printed here rather than by the shared help, because its letter
  // 'S' is rtpproc's own choice ('r' is raw mode).
  out << "  -S, --statero                 Storage state is read-only\n";
  out << "  -w, --http=http_port          Port to listen for HTTP (current:" << p.httpPort << ")\n";
  out << "  -s, --https= https_port       Port to listen for HTTPS (current:" << p.httpsPort
      << ")\n";
  out << '\n';
  out << "Special I/O modes:\n";
  // The raw mode sample rate and the -ac counts in the examples come from the same constants the
  // engine uses, so the text follows them.
  out << "  -r, --raw                     RAW mode, get audio from stdin in float32 native "
      << kSampleRate << "Hz stereo\n";
  out << "  -X, --auxout=id               RAW mode only, select auxiliary audio output\n";
  out << "  -d, --duration=seconds        RAW mode only, set the duration for file mode (can be "
         "0 for unknown)\n";
  out << "  -T, --test [testno]           Test mode, for profiling\n";
  frontend::WriteInformationHelp(out);
  out << '\n';
  out << "Provide audio with either\n";
  // The example targets the source port currently set, so it matches a port changed through
  // RTP_SRC_PORT or -p.
  out << "    use TARNIX Relaybox in RTP PCM_S16BE " << kSampleRate << " to your IP port "
      << p.srcPort << '\n';
  out << "    ffmpeg -re -i file.wav -c pcm_s16be -ar " << kSampleRate << " -ac " << kChannels
      << " -f rtp udp://127.0.0.1:" << p.srcPort << '\n';
  out << "      (without -re will process as fast as possible)\n";
  out << "    ffmpeg -re -stream_loop -1 -i file.wav -c pcm_s16be -ar " << kSampleRate << " -ac "
      << kChannels << " -f rtp udp://127.0.0.1:5000\n";
  out << "    Or raw audio (-r) with pipe:\n";
  out << "    ffmpeg -i file.wav -ar " << kSampleRate << " -ac " << kChannels
      << " -f f32le pipe: | ...\n";
  // A full pipeline: one ffmpeg decodes to float32 on standard output, this program processes it
  // in raw mode, and a second ffmpeg writes the result.
  out << "    ffmpeg -i file.wav -ar " << kSampleRate << " -ac " << kChannels << " -f f32le - | "
      << name << " -vvv -r | ffmpeg -f f32le -ar " << kSampleRate << " -ac " << kChannels
      << " -i - out.wav\n";
  out << '\n';
  // The JSON examples connect to the JSON port currently set.
  out << "To JSON: rlwrap telnet 0 " << p.jsonPort << '\n';
  out << "      {\"get\":null}                     gets full config\n";
  out << "      {\"change\":null}                  gets only changes\n";
  out << "      {\"set\":{\"in\":{\"gain\":-30}}}  set the gain to -30 dB\n";
  out << '\n';
  out << "May run with -vvv -I 127.0.0.1 -P 5004\n";
  out << "To listen, can use VLC rtp://@127.0.0.1:5004 (can use option reduce buffer to "
         "10-50ms)\n";
  out << '\n';
  out << "Typical AES67 process (receive from 239.4.27.1, send to 239.4.83.1):\n";
  out << "   " << name << " -i 239.4.27.1 -p 5004 -I 239.4.83.1 -P 5004 -F S24_BE\n";
  out << "Typical Livewire process (receive channel 1000, send to 2000):\n";
  out << "   " << name << " -i 1000 -I 2000\n";
  out << "NOTE: both AES67 and livewire are not synchronized, they just ping-pong the packets "
         "processed.\n";
  out << '\n';
  frontend::WriteWebLoginHelp(out);
  out << "Kubernetes leader election:\n";
  out << "    + LEADERELECTION_LEASENAME    : lease name\n";
  out << "    + LEADERELECTION_NAMESPACE    : lease namespace\n";
  out << "    + Optional:\n";
  out << "      - LEADERELECTION_IFACE_IP       : define ID with this interface IP instead of "
         "hostname\n";
  out << "      - LEADERELECTION_WAITFORCREATE  : block before creating instance instead of after "
         "(default:"
      << Bool(e.waitForCreate) << ")\n";
  out << "      - LEADERELECTION_LEASEDURATION  : lease duration (default:" << e.leaseDuration
      << ")\n";
  out << "      - LEADERELECTION_RENEWDEADLINE  : lease renew deadline (default:" << e.renewDeadline
      << ")\n";
  out << "      - LEADERELECTION_RETRYPERIOD    : lease retry period (default:" << e.retryPeriod
      << ")\n";
  out << "      - LEADERELECTION_VERBOSE        : DEBUG - be more verbose (default:"
      << Bool(e.verbose) << ")\n";
  out << "      - LEADERELECTION_WAITONSTART_SEC: DEBUG - seconds to wait before starting "
         "(default:"
      << e.waitOnStartSec << ")\n";
  out << "      - LEADERELECTION_WAITONQUIT_SEC : DEBUG - seconds to wait before quitting "
         "(default:"
      << e.waitOnQuitSec << ")\n";
  out << "  When both LEADERELECTION_LEASENAME and LEADERELECTION_NAMESPACE are set and working "
         ", only one pod will process.\n";
  // Only the nonzero HTTP, HTTPS and JSON ports are put in the redirect set, and only when
  // LEADERELECTION_WAITFORCREATE is on.
  out << "  If LEADERELECTION_WAITFORCREATE is used, the ports for HTTP and JSON will be "
         "redirected to the leader.\n";
  // The three duration texts are checked with the component's duration test before the election
  // starts, and a refused text stops the program.
  out << "  Durations are written as duration texts with a unit, for example 3s or 100ms.\n";
  out << "  The pod needs access to apiGroups 'coordination.k8s.io' resources 'leases' for "
         "'get', 'update', 'list' (and 'create' if not pre-created).\n";
}

} // namespace rtpproc
