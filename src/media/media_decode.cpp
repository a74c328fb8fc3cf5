/*
 * Turns a camera source into a store that holds its newest JPEG. decodeStream runs one ffmpeg
 * process per attempt, readJPEGs cuts that process's output into images, and Stream::store puts
 * each one in place of the last, while readers on other threads copy it out under a shared lock.
 * An attempt ends when the output ends, the watchdog cancels it or the stream is stopped; the loop
 * then starts another unless the stream's context is done.
 */
#include "media/media_decode.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/log.h"
#include "core/process.h"
#include "core/text.h"

namespace zederez::media {

const core::Error kOversizedImage = core::Error::New("oversized image");

// A named decoder other than videotoolbox is returned without looking at the system or render
// node: "vaapi" without a render node still gives "vaapi", and decodeStream falls back to software
// once that attempt ends. An empty or unknown setting means software.
std::string decoderBackend(std::string_view setting, std::string_view os, bool renderNode) {
  std::string s = core::toLower(core::trim(setting));
  if (s == "auto") {
    if (os == "darwin") return "videotoolbox";
    if (os == "windows") return "d3d11va";
    if (os == "linux" && renderNode) return "vaapi";
    return "";
  }
  if (s == "videotoolbox") return os == "darwin" ? "videotoolbox" : "";
  if (s == "cuda" || s == "qsv" || s == "vaapi" || s == "d3d11va") return s;
  return "";
}

std::vector<std::string> decodeArgs(const std::vector<std::string>& input,
                                    const std::string& prefilter, const std::string& decoder,
                                    const ObservationSettings& settings) {
  std::vector<std::string> a = {"-hide_banner", "-loglevel", "error"};
  if (!decoder.empty()) {
    // -xerror makes ffmpeg exit on a decoding error instead of carrying on, which ends the attempt
    // and lets decodeStream switch to software. These options must precede the input, because
    // ffmpeg applies input options to the input that follows them.
    a.insert(a.end(), {"-xerror", "-hwaccel", decoder});
    if (decoder == "vaapi") a.insert(a.end(), {"-hwaccel_device", "/dev/dri/renderD128"});
  }
  a.insert(a.end(), input.begin(), input.end());
  std::string filter = settings.filter();
  if (!prefilter.empty()) filter = prefilter + "," + filter;
  a.insert(a.end(),
           {"-an", "-vf", filter, "-q:v", "6", "-f", "image2pipe", "-vcodec", "mjpeg", "pipe:1"});
  return a;
}

namespace {

// Position of the byte pair FF `second` at or after `from`, or npos.
size_t findMarker(const std::string& buf, size_t from, unsigned char second) {
  const char* base = buf.data();
  size_t n = buf.size();
  // Stops one byte short of the end so that base[i + 1] is always valid. After a mismatch the
  // search moves on by one byte only: in FF FF D8 the first FF fails, and the second matches at
  // index 1.
  while (from + 1 < n) {
    const void* p = std::memchr(base + from, 0xFF, n - from - 1);
    if (!p) return std::string::npos;
    size_t i = static_cast<size_t>(static_cast<const char*>(p) - base);
    if (static_cast<unsigned char>(base[i + 1]) == second) return i;
    from = i + 1;
  }
  return std::string::npos;
}

}  // namespace

core::Error readJPEGs(const ReadFn& read, const std::function<void(std::string&& jpeg)>& store) {
  constexpr size_t kChunk = 32 << 10;
  std::string buf;
  bool inImage = false;  // buf begins with FF D8
  size_t scan = 0;       // where the search for FF D9 resumes
  for (;;) {
    size_t old = buf.size();
    buf.resize(old + kChunk);
    auto n = read(buf.data() + old, kChunk);
    if (!n.ok()) return n.error();
    buf.resize(old + *n);
    for (;;) {
      if (!inImage) {
        size_t soi = findMarker(buf, 0, 0xD8);
        if (soi == std::string::npos) {
          // Keeps just the last byte, so a marker split between two reads is still found and junk
          // before an image cannot pile up.
          if (buf.size() > 1) buf.erase(0, buf.size() - 1);  // may be the first half of FF D8
          break;
        }
        buf.erase(0, soi);
        inImage = true;
        scan = 2;
      }
      size_t eoi = findMarker(buf, scan, 0xD9);
      if (eoi == std::string::npos) {
        // Restarts on the last byte, which may be the FF of a split FF D9. With 40000 bytes and no
        // end marker, the next search starts at 39999 instead of going over the whole image again.
        scan = buf.size() > 3 ? buf.size() - 1 : 2;
        break;
      }
      store(buf.substr(0, eoi + 2));
      buf.erase(0, eoi + 2);
      inImage = false;
    }
    // Images completed by this read are already stored, so the limit applies to the unfinished
    // one; outside an image buf holds at most one byte here.
    if (buf.size() > kMaxImageBytes) return kOversizedImage;
  }
}

ReadFn fdReader(int fd) {
  return [fd](char* buf, size_t n) -> core::Result<size_t> {
    for (;;) {
      ssize_t r = ::read(fd, buf, n);
      if (r > 0) return static_cast<size_t>(r);
      if (r == 0) return kEndOfStream;
      if (errno != EINTR) return core::sysError("read", errno);
    }
  };
}

// ---- the frame store ----

void Stream::store(std::string&& jpeg, core::WallTime at, const std::string& decoder) {
  std::unique_lock lock(mu_);
  frame_.swap(jpeg);
  at_ = at;
  if (decoder_ != decoder) decoder_ = decoder;
  lock.unlock();
  // The old image is freed here, outside the lock.
}

std::pair<std::string, core::WallTime> Stream::frameAfter(core::WallTime after) const {
  std::shared_lock lock(mu_);
  // The comparison is strict, so a caller that passes back the time it last received gets no bytes
  // until a newer image is stored.
  if (!frame_.empty() && at_ > after) return {frame_, at_};
  return {std::string(), at_};
}

core::WallTime Stream::frameTime() const {
  std::shared_lock lock(mu_);
  return at_;
}

std::string Stream::decoderName() const {
  std::shared_lock lock(mu_);
  return decoder_;
}

// May be called repeatedly, as the destructor does after an explicit stop: a joined task is no
// longer joinable. It must not run on the decoding task itself, which cannot join itself.
void Stream::stop() {
  cancel();
  if (task.joinable()) task.join();
}

// ---- the decoding task ----

namespace {

int64_t steadyNanos(const core::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.steadyNow().time_since_epoch())
      .count();
}

}  // namespace

void decodeStream(const core::Context& ctx, Stream& stream, const std::string& source,
                  const DecodeEnv& env) {
  using namespace std::chrono_literals;
  core::Clock& clock = ctx.clock();
  std::string backend = decoderBackend(env.hwaccel, env.os, env.renderNode);
  // Shared by the attempt and its watchdog.
  std::atomic<int64_t> lastActivity{0};
  std::atomic<bool> gotFrame{false};
  while (!ctx.done()) {
    // Named references, not a structured binding: clang 14 cannot capture bindings in lambdas.
    auto attempt = core::withCancel(ctx);
    core::Context& actx = attempt.first;
    core::Cancel& acancel = attempt.second;
    // Reset before the watchdog starts; otherwise it would measure idleness from zero or from the
    // previous attempt and could cancel this one at its first tick.
    lastActivity = steadyNanos(clock);
    gotFrame = false;
    std::thread watchdog([&, actx = actx] {
      core::Ticker tick(actx, 1s);
      while (tick.wait()) {
        auto idle = std::chrono::nanoseconds(steadyNanos(clock) - lastActivity.load());
        if ((gotFrame && idle > 15s) || (!gotFrame && idle > 20s)) {
          acancel();
          return;
        }
      }
    });
    // Every path out of an attempt must go through here, since destroying a joinable std::thread
    // terminates the program. Cancelling comes first so that the join does not wait for a stall to
    // be noticed.
    auto finishAttempt = [&] {
      acancel();
      watchdog.join();
    };

    std::string decoder = backend;
    std::vector<std::string> input;
    std::string prefilter;
    FeedStream feed;
    core::Error setupErr;
    if (auto src = parseInputSource(source); !src.ok()) {
      setupErr = src.error();
    } else {
      // Clears the choice for this attempt only; backend keeps its value.
      if ((*src)->Hardware()) decoder.clear();
      prefilter = (*src)->Prefilter();
      if (auto in = (*src)->Input(actx, env.media); !in.ok()) {
        setupErr = in.error();
      } else if (auto f = (*src)->Feed(actx); !f.ok()) {
        setupErr = f.error();
      } else {
        input = std::move(*in);
        feed = std::move(*f);
      }
    }
    if (!setupErr.ok()) {
      finishAttempt();
      // A failed setup says nothing about the hardware decoder, so backend is kept for the next
      // try.
      if (!core::pause(ctx, 2s)) return;
      continue;
    }

    core::ProcessSpec spec;
    spec.argv = {env.ffmpeg};
    for (auto& a : decodeArgs(input, prefilter, decoder, stream.observation)) {
      spec.argv.push_back(std::move(a));
    }
    spec.stdoutMode = core::Stdio::Pipe;
    spec.stdinMode = feed ? core::Stdio::Pipe : core::Stdio::Null;
    auto proc = core::Process::start(actx, spec);
    if (proc.ok()) {
      FeedPipe pipe;
      core::Error piped;
      if (feed) {
        auto p = pipeFeed(*proc, feed.get());
        if (p.ok()) {
          pipe = std::move(*p);
        } else {
          piped = p.error();
        }
      }
      if (piped.ok()) {
        const std::string name = decoder.empty() ? "software" : decoder;
        (void)readJPEGs(fdReader(proc->stdoutFd()), [&](std::string&& jpeg) {
          lastActivity = steadyNanos(clock);
          gotFrame = true;
          stream.store(std::move(jpeg), clock.now(), name);
        });
      }
      // readJPEGs can return while ffmpeg still runs, for example on an oversized image, so the
      // process is cancelled before it is waited for. Closing the feed then releases a blocked
      // read, without which joining the pipe could hang.
      acancel();
      proc->wait();
      if (feed) feed->close();
      pipe.join();
    } else if (feed) {
      feed->close();
    }
    finishAttempt();

    if (ctx.done()) return;
    // Any end of a hardware attempt counts, even after hours of good images. Clearing backend
    // keeps this task in software from then on; a new decodeStream call chooses afresh.
    if (!decoder.empty()) {
      core::logLine("Zederez decoder: " + decoder + " unavailable or interrupted; using software");
      backend.clear();
      continue;
    }
    if (!core::pause(ctx, 2s)) return;
  }
}

}  // namespace zederez::media
