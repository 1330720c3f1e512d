// The penalty rules that pick the mask, on small hand-made rows and grids.

#include <gtest/gtest.h>

#include <string>

#include "qr/mask.h"

namespace velon::qr {
namespace {

std::vector<bool> line(std::string_view text) {
  std::vector<bool> modules;
  for (char c : text) modules.push_back(c == '#');
  return modules;
}

struct LineCase {
  const char* modules;
  int runs;
  int finders;
};

TEST(Penalty, RunsAndFinderLikePatternsInALine) {
  const LineCase cases[] = {
      // N1: 3 for five in a row, one more for each further module.
      {"#.#.#", 0, 0},
      {"....#", 0, 0},
      {".....#", 3, 0},
      {"#.######", 4, 0},
      {"#########.", 7, 0},
      {".....#####", 6, 0},
      // N3: 1:1:3:1:1 with four light modules on one side; the symbol's edge counts as light.
      {"#.###.#", 0, 40},
      {"....#.###.#....", 0, 40},
      {"#....#.###.#..#", 0, 40},
      {"#..#.###.#....#", 0, 40},
      {"#...#.###.#...#", 0, 0},
      {"#..#.###.#..#", 0, 0},
      {"#.##.#", 0, 0},
      {"#.###.##", 0, 0},
      {"#.###.#....#.###.#", 0, 80},
      // The ratio, not the size, makes the pattern.
      {"#........##..######..##", 3 + 3 + 3 + 1, 40},
      {"#.......##..######..##.#", 3 + 2 + 3 + 1, 0},
  };
  for (const LineCase& c : cases) {
    const Penalty p = evaluateLine(line(c.modules));
    EXPECT_EQ(p.runs, c.runs) << c.modules;
    EXPECT_EQ(p.finders, c.finders) << c.modules;
  }
}

Grid checkerboard(int size) {
  Grid grid(size);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) grid.set(x, y, (x + y) % 2 == 0);
  }
  return grid;
}

TEST(Penalty, WholeGrids) {
  const Penalty light = evaluate(Grid(21));
  EXPECT_EQ(light.runs, 42 * (3 + 16));
  EXPECT_EQ(light.blocks, 20 * 20 * 3);
  EXPECT_EQ(light.finders, 0);
  EXPECT_EQ(light.balance, 100);

  EXPECT_EQ(evaluate(checkerboard(21)).total(), 0);

  // A dark 3×3 square in a checkerboard holds four 2×2 blocks.
  Grid square = checkerboard(21);
  for (int y = 10; y < 13; ++y) {
    for (int x = 10; x < 13; ++x) square.set(x, y, true);
  }
  EXPECT_EQ(evaluate(square).blocks, 4 * 3);
}

// N4: 10 points for each full 5 % step of the dark share away from 50 %.
TEST(Penalty, DarkShare) {
  const std::pair<int, int> cases[] = {
      {0, 100}, {220, 0}, {221, 0}, {242, 0}, {243, 10}, {199, 0}, {198, 10}, {441, 100},
  };
  for (auto [dark, score] : cases) {
    Grid grid(21);  // 441 modules
    for (int i = 0; i < dark; ++i) grid.set(i % 21, i / 21, true);
    EXPECT_EQ(evaluate(grid).balance, score) << dark << " dark modules";
  }
}

}  // namespace
}  // namespace velon::qr
