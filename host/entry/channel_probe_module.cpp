// Loaded at run time by channel_boundary_test, like the UI plugin: it must see the
// channels the executable registered, and the executable the ones it registers.
#include "channel/method_channel.h"

extern "C" __attribute__((visibility("default"))) bool khvProbeFindChannel(const char* name) {
  return !khv::MethodChannel::find(QString::fromUtf8(name)).isNull();
}

extern "C" __attribute__((visibility("default"))) void* khvProbeRegisterChannel(const char* name) {
  return new khv::MethodChannel(QString::fromUtf8(name));
}

extern "C" __attribute__((visibility("default"))) void khvProbeDropChannel(void* channel) {
  delete static_cast<khv::MethodChannel*>(channel);
}
