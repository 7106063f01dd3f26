#include "host/entry/host_platform.h"

#include <QStringDecoder>

namespace khv {

void prepareProcess() {}
void finishProcess() {}
void applyTitleBarTheme(QWindow&) {}

QStringList hostArguments(int argc, char** argv) {
  QStringList out;
  for (int i = 1; i < argc; ++i) {
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(QByteArrayView(argv[i]));
    out.append(utf8.hasError() ? QString() : text);
  }
  return out;
}

}  // namespace khv
