/*
 * Looks up an outcome's wording in kOutcomeTexts; an unknown outcome takes the "failed" row's
 * text.
 */
#include "crew/sail_outcomes.h"

namespace khv {

QString outcomeText(const QString& outcome) {
  for (const OutcomeText& row : kOutcomeTexts)
    if (outcome == QLatin1String(row.outcome)) return QString::fromUtf8(row.text);
  return outcomeText(QStringLiteral("failed"));
}

}  // namespace khv
