#pragma once
// What the Qt benchmarks print about the machine, and their percentile.
#include <QFile>
#include <QString>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace khv::bench {

inline QString cpuModel() {
  QFile f(QStringLiteral("/proc/cpuinfo"));
  if (!f.open(QIODevice::ReadOnly)) return QStringLiteral("unknown cpu");
  for (const QByteArray& line : f.readAll().split('\n'))
    if (line.startsWith("model name")) return QString::fromUtf8(line.mid(line.indexOf(':') + 1)).trimmed();
  return QStringLiteral("unknown cpu");
}

// Nearest rank in a sorted, non-empty list.
inline double percentileOfSorted(const std::vector<double>& sorted, double p) {
  const std::size_t i = std::min(sorted.size() - 1, static_cast<std::size_t>(p * double(sorted.size() - 1) + 0.5));
  return sorted[i];
}

}  // namespace khv::bench
