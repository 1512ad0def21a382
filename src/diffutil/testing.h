// Helpers for the diffutil tests: building texts, lowering the budgets,
// random line lists.
#ifndef TW_DIFFUTIL_TESTING_H_
#define TW_DIFFUTIL_TESTING_H_

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "diffutil/line_script.h"

namespace tw::diffutil::testing {

// Sets the table's cell budget, and optionally the search's work budget,
// for one scope.
class BudgetGuard {
 public:
  explicit BudgetGuard(int64_t cells, int64_t work = diffWorkBudget)
      : savedCells_(lcsCellBudget), savedWork_(diffWorkBudget) {
    lcsCellBudget = cells;
    diffWorkBudget = work;
  }
  ~BudgetGuard() {
    lcsCellBudget = savedCells_;
    diffWorkBudget = savedWork_;
  }
  BudgetGuard(const BudgetGuard&) = delete;
  BudgetGuard& operator=(const BudgetGuard&) = delete;

 private:
  int64_t savedCells_, savedWork_;
};

// "prefix1\n" … "prefixN\n".
inline std::string numberedLines(const std::string& prefix, int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += prefix + std::to_string(i) + "\n";
  return out;
}

// Lines drawn from a small alphabet, so that random pairs share many lines;
// sometimes the last line lacks its newline.
inline std::string randomText(std::mt19937& rng, int maxLines, int alphabet) {
  std::uniform_int_distribution<int> count(0, maxLines), pick(0, alphabet - 1), coin(0, 3);
  std::string out;
  int n = count(rng);
  for (int i = 0; i < n; ++i) out += "line " + std::to_string(pick(rng)) + "\n";
  if (!out.empty() && coin(rng) == 0) out.pop_back();
  return out;
}

}  // namespace tw::diffutil::testing

#endif  // TW_DIFFUTIL_TESTING_H_
