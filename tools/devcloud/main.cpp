// devcloud: the development workspace for tests and demos.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>

#include "devcloud/devcloud.h"

namespace {

// Printed whole by --help; a usage error only points to it. The text repeats values that live in
// code, such as protocolVersion 3 and the 15 minutes of a pairing code, which are kProtocolVersion
// and kPairingLifetimeMs in device_api.cpp, so they have to be changed together.
constexpr const char* kUsage =
    R"(Usage: devcloud [--listen HOST:PORT] [--state FILE] [--clock-skew-ms N] [--log-requests]

The development workspace: the device API that a Zederez talks to, and a control API with
which tests and tools play the workspace's user. Plain HTTP on a loopback address only.

Options:
  --listen HOST:PORT   address to serve (default 127.0.0.1:8789). HOST is 127.x.x.x, ::1 (as
                       [::1]) or localhost. PORT 0 picks a free port. The first line on standard
                       output is always "devcloud listening on http://HOST:PORT".
  --state FILE         keep devices, cameras, agent settings, commands, diagnostics and notices in
                       FILE (written atomically, mode 0600, after every change) and load it at
                       start. Pairing codes and faults are not kept. Without it nothing is saved.
  --clock-skew-ms N    run the workspace clock N milliseconds ahead of this computer's (negative:
                       behind). It shows in X-Zederez-Server-Time and in every workspace time.
  --log-requests       log one line per request: method, path and status (never headers or
                       bodies).
  --help               this text.

Every reply carries X-Zederez-Server-Time: the workspace clock in Unix milliseconds.
Request bodies are limited to 4 MiB (413 beyond). Bodies must be strict JSON (400 otherwise).

Device API (POST, JSON bodies; all but the two pairing calls need "Authorization: Bearer
CREDENTIAL" and answer 401 for a missing, unknown or revoked credential):
  /api/device/pair             {name, publicKey (PEM "PUBLIC KEY", RSA >= 2048 bits)}
                               -> {code, secret, verificationUrl}; codes live 15 minutes.
  /api/device/pair/status      {code, secret} -> {pending: true} until confirmed, then once
                               {pending: false, id, credential}; afterwards, for an expired or
                               unknown code or a wrong secret: 404.
  /api/device/time             {} -> {}
  /api/device/sync             status report (stored exactly as received) -> Sync:
                               {hardwareMode, zederezAgent, agentCameras, configVersion,
                               configurationChanged, protocolVersion: 3, cameras, editorCameras,
                               commands}. configVersion is a digest of cameras and editor cameras.
                               When the report's configVersion equals it, configurationChanged is
                               false and cameras and editorCameras are left out. commands lists
                               the device's commands as Record[Command] {id, data: {type,
                               payload, expires}, revision} until acknowledged or withdrawn.
  /api/device/commands/result  {id, result} or {id, errorCode} -> {}; the first acknowledgement
                               is kept as received; 404 for a command not of this device.
  /api/device/diagnostics      any object -> {}; kept as received (the last 1000).
  /api/device/agent/notice     {id, decision, ...} -> {pushQueued, suppressed}; pushQueued when
                               decision is "push"; a repeated id is suppressed. Kept as received.

Control API (JSON, under /control/; one camera and agent configuration serves every device):
  GET    /control/state                   everything: serverTime, configVersion, pairings
                                          [{code, name, createdAt, expiresAt, confirmed,
                                          deviceId}], devices [{id, name, publicKey, paired,
                                          revoked, pairedAt, lastSeenAt, statusReport,
                                          statusReportRaw, statusReportAt}], lastStatusReport,
                                          lastStatusReportRaw (byte for byte),
                                          lastStatusReportDevice, cameras, editorCameras,
                                          zederezAgent, agentCameras, hardwareMode, commands
                                          [{id, deviceId, type, payload, createdAt, expires,
                                          withdrawn, acknowledged, and once acknowledged: ack,
                                          ackRaw, ackAt, ackCount, result or errorCode}],
                                          diagnostics and notices [{deviceId, receivedAt, body,
                                          raw}], faults.
  POST   /control/pairings/{code}/confirm -> {deviceId}; 404 unknown or expired, 409 twice.
  PUT    /control/cameras                 list of Record[Camera] {id, data, revision (default
  PUT    /control/editor-cameras          1)} -> {configVersion}. Replaces the list.
  PUT    /control/agent                   {zederezAgent (object or null), agentCameras (camera
                                          id -> AgentSetting), hardwareMode}; members given
                                          replace the current ones.
  POST   /control/commands                {type, payload (object, default {}), expiresInMs
                                          (default 120000), deviceId (needed when more than one
                                          device is paired)} -> {id, deviceId, expires}. A payload
                                          member "secret" (an object) is sealed to the device's
                                          public key into "envelope" {key, iv, data}: RSA-OAEP
                                          SHA-256 key wrap, AES-256-GCM; devcloud keeps no copy.
  DELETE /control/commands/{id}           withdraw: no longer listed in syncs.
  POST   /control/faults                  {path ("device/sync"), status (200-599), count
                                          (default 1), retryAfter (text or integer), body
                                          (text)}: the next count requests of that path answer
                                          status (with Retry-After and body when given) without
                                          being handled.
  DELETE /control/faults                  clear all faults.
  POST   /control/devices/{id}/revoke     that device's credential answers 401 from now on.
)";

// Splits at the last colon, because an IPv6 address has colons of its own: "[::1]:8789" gives
// "[::1]" and "8789", and the brackets are then removed. host and port are written only on
// success, so a refused argument leaves the defaults alone. Whether the address is a loopback one
// is not tested here.
bool parseListen(std::string_view arg, std::string& host, uint16_t& port) {
  size_t colon = arg.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = arg.substr(0, colon);
  std::string_view p = arg.substr(colon + 1);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  // Tested after the brackets are gone, so "[]:80" is refused along with ":80" and "localhost:".
  if (h.empty() || p.empty()) return false;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
  // The end test refuses trailing characters, as in "80x", and ec covers text that is no number or
  // overflows unsigned. The range test has to come before the cast below, which would turn 65536
  // into 0, a request for a free port.
  if (ec != std::errc() || end != p.data() + p.size() || value > 65535) return false;
  // The server parses its host as an IP address and resolves no names, so this one name is
  // translated here.
  host = h == "localhost" ? "127.0.0.1" : std::string(h);
  port = static_cast<uint16_t>(value);
  return true;
}

// Returns the exit status for a bad command line, 2, which scripts can tell from the 1 of a failed
// start. The message goes to standard error, leaving standard output to the listening line.
int usageError(const std::string& message) {
  std::cerr << "devcloud: " << message << "\n(see devcloud --help)\n";
  return 2;
}

}  // namespace

// Reads the options, blocks the stop signals, starts the workspace and then sleeps until a signal
// arrives. The requests are served on other threads. When an option is repeated, the last one
// counts.
int main(int argc, char** argv) {
  zederez::devcloud::DevcloudOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // The argument after the current one, or null at the end.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    // Acts as soon as it is reached, so a wrong argument before it still ends in a usage error,
    // while anything after it is not looked at.
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--listen") {
      const char* v = value();
      if (!v || !parseListen(v, options.host, options.port)) {
        return usageError("--listen needs HOST:PORT");
      }
    } else if (arg == "--state") {
      const char* v = value();
      // An empty name is refused because an empty stateFile means that nothing is saved, which is
      // the opposite of what the option asks for.
      if (!v || !*v) return usageError("--state needs a file");
      options.stateFile = v;
    } else if (arg == "--clock-skew-ms") {
      const char* v = value();
      std::string_view s = v ? v : "";
      // Parses straight into the signed 64-bit option, so a minus sign is accepted and -5000 sets
      // the clock five seconds behind. A plus sign, a value out of range and trailing text such as
      // "10ms" are refused by the test below. A missing argument arrives as empty text.
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), options.clockSkewMs);
      if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
        return usageError("--clock-skew-ms needs an integer");
      }
    } else if (arg == "--log-requests") {
      options.logRequests = true;
    } else {
      // Options are compared whole, so the form "--state=FILE" ends up here too.
      return usageError("unknown argument " + std::string(arg));
    }
  }

  // The server's threads inherit this mask, so the signals reach only sigwait below.
  sigset_t stopSignals;
  // The mask has to be set before start() creates its threads. A stop signal that comes while the
  // workspace is starting stays pending, and sigwait picks it up afterwards.
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Without this, writing to a connection that the client has closed could end the whole process;
  // now the write just returns an error.
  signal(SIGPIPE, SIG_IGN);

  auto cloud = zederez::devcloud::Devcloud::start(options);
  if (!cloud.ok()) {
    std::cerr << "devcloud: " << cloud.error().text() << "\n";
    return 1;
  }
  std::cout << "devcloud listening on " << (*cloud)->origin() << std::endl;

  int sig = 0;
  // Either signal ends the wait, and both give exit status 0. Returning destroys cloud, which
  // stops the serving. The signals stay blocked meanwhile, so a second Ctrl-C does not cut the
  // shutdown short.
  sigwait(&stopSignals, &sig);
  return 0;
}
