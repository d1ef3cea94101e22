// suite_budget BUDGETS RECORD: holds the suite's time that scripts/suite-time
// recorded (RECORD, BUILD/suite-time.txt) to its budget in BUDGETS
// (budgets.toml). A test cannot time the suite it runs in, so the script
// runs this after the suite has ended.
//
// Exit status: 0 within the budget, or no budget for the run's preset,
// cores and ctest arguments (said on standard output); 1 over it (one line
// per figure over, naming the entry); 2 when a file cannot be read or is
// malformed.
#include <iostream>
#include <sstream>

#include "tests/budgets/budgets.h"
#include "tools/common/cli.h"

int main(int argc, char** argv) {
  CLI::App app{"Holds the suite's recorded time to its budget.", "suite_budget"};
  std::string budgets_path, record_path;
  app.add_option("BUDGETS", budgets_path, "the budgets file (budgets.toml)")->required();
  app.add_option("RECORD", record_path, "the figures scripts/suite-time wrote (BUILD/suite-time.txt)")->required();
  if (auto status = toolcli::Parse(app, "suite_budget", argc, argv)) return *status;
  return toolcli::Guarded("suite_budget", 2, [&] {
    budgets::Budgets b;
    budgets::SuiteTimes t;
    try {
      b = budgets::Load(budgets_path);
      t = budgets::ReadSuiteTimes(record_path);
    } catch (const budgets::BudgetError& e) {
      std::cerr << "suite_budget: " << e.what() << "\n";
      return 2;
    }
    const budgets::SuiteBudget* s = budgets::SuiteBudgetOf(b, t);
    if (s == nullptr) {
      std::cout << "suite_budget: " << budgets_path << " has no budget for preset " << t.preset << " on " << t.cores
                << " cores with ctest arguments \"" << t.ctest_arguments << "\" (its budgets hold preset "
                << b.suite_preset << " on " << b.suite_cores << " cores)\n";
      return 0;
    }
    int status = 0;
    for (auto [limit, measured] : {std::pair{&s->wall_seconds, t.wall_seconds}, {&s->cpu_seconds, t.cpu_seconds}}) {
      if (auto over = budgets::Over(*limit, measured, "s")) {
        std::cerr << "suite_budget: " << *over << " (load average at the start: " << t.load_average << ")\n";
        status = 1;
      }
    }
    if (status == 0) {
      std::cout << "suite_budget: " << s->entry << ": wall " << t.wall_seconds << " s of " << s->wall_seconds.value
                << ", cpu " << t.cpu_seconds << " s of " << s->cpu_seconds.value << "\n";
    }
    return status;
  });
}
