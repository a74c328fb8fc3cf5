// WWW-Authenticate challenges from HTTP cameras: parameter parsing and answering never fail on
// any text. Lines of the input are separate header values.
#include <vector>

#include "fuzz_util.h"
#include "media/mjpeg.h"

using namespace zederez;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(fuzz::text(data, size));
  (void)media::parseDigestParams(in);
  std::vector<std::string> values;
  size_t start = 0;
  for (size_t nl; (nl = in.find('\n', start)) != std::string::npos; start = nl + 1)
    values.push_back(in.substr(start, nl - start));
  values.push_back(in.substr(start));
  static const std::optional<media::Credentials> creds = media::Credentials{"user", "pass"};
  // The answer goes into a request header: a line break there would inject headers.
  for (const std::string& answer : {media::answerChallenge(values, creds, "/video?x=1"),
                                    media::answerChallenge(values, std::nullopt, "/video")})
    FUZZ_CHECK(answer.find_first_of("\r\n") == std::string::npos);
  return 0;
}
