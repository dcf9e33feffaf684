// What a viewer page of the console can play: the engine's media decoders as a page sees them.
#include "harness.h"

namespace shelltest {
namespace {

// Remote sessions arrive as H.264 in Media Source Extensions; Debian's WebKitGTK decodes it only
// with GStreamer's libav plugin (gstreamer1.0-libav), which the package depends on.
TEST(Media, H264InMediaSource) {
  int32_t id = openPage("/media", "");
  eval(id, "chrome.webview.postMessage('h264 ' + MediaSource.isTypeSupported('video/mp4; codecs=\"avc1.42E01E\"'))");
  expectMessage(id, "h264 true");
}

}  // namespace
}  // namespace shelltest
