// A C++ source for the allocator comparison: the compiler's own allocations
// are what is measured, so this file only has to be fixed and demanding.
// It instantiates the standard containers, ranges, variants and streams over
// a few record types, which makes the compiler build and drop many large
// trees of declarations and code.
#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <numeric>
#include <optional>
#include <ranges>

#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <unordered_map>
#include <variant>
#include <vector>

namespace inventory {

// Builds tables of records, turns them into sorted text lines, visits a mixed list of variants and
// prints one number derived from both. Each N makes record and everything templated on it a
// separate type, so the compiler has to instantiate the whole chain again for each value. run ties
// the steps together, and run_all adds up its results.
template <int N>
struct record {
  int id = N;
  std::string name;
  std::vector<double> samples;
  std::map<std::string, int> counts;
  std::optional<std::tuple<int, std::string, double>> extra;
  // Compares members in declaration order; the doubles make the result a partial ordering.
  auto operator<=>(const record&) const = default;
};

template <int N>
using table = std::unordered_map<std::string, std::vector<record<N>>>;

using value = std::variant<int, double, std::string, std::vector<int>, std::map<int, std::string>>;

template <int N>
std::string describe(const record<N>& r) {
  std::ostringstream out;
  out << r.id << ':' << r.name << '[';
  for (double s : r.samples) out << s << ',';
  out << ']';
  for (const auto& [k, v] : r.counts) out << k << '=' << v << ';';
  if (r.extra) out << std::get<1>(*r.extra);
  return out.str();
}

template <int N>
table<N> build(int count) {
  table<N> t;
  for (int i = 0; i < count; i++) {
    record<N> r;
    r.name = "item" + std::to_string(i * N);
    r.samples.assign(size_t(i % 7), double(i) / (N + 1));
    r.counts[r.name.substr(0, 3)] = i;
    if (i % 3 == 0) r.extra = std::make_tuple(i, r.name, double(i));
    // The key is taken before push_back moves the record out. Five characters group several names:
    // with N = 1, item1 and item10 to item19 share "item1".
    t[r.name.substr(0, 5)].push_back(std::move(r));
  }
  return t;
}

template <int N>
std::vector<std::string> report(const table<N>& t, const std::string& filter) {
  std::vector<std::string> lines;
  for (const auto& [key, rows] : t) {
    // The table is const, so sorting needs a copy.
    auto sorted = rows;
    std::ranges::sort(sorted, std::greater<>{});
    // build leaves id at N, so an odd N yields no lines and an even N passes every row to the name
    // test.
    for (const auto& r : sorted | std::views::filter([](const auto& x) { return x.id % 2 == 0; }))
      if (r.name.find(filter) != std::string::npos) lines.push_back(key + ' ' + describe(r));
  }
  // Drops duplicates and fixes the order, which the unordered map leaves unspecified.
  std::set<std::string> unique(lines.begin(), lines.end());
  return {unique.begin(), unique.end()};
}

template <int N>
size_t visit_values(int count) {
  std::vector<value> values;
  for (int i = 0; i < count; i++) {
    switch (i % 5) {
      case 0: values.emplace_back(i); break;
      case 1: values.emplace_back(double(i) * N); break;
      case 2: values.emplace_back(std::to_string(i)); break;
      case 3: values.emplace_back(std::vector<int>(size_t(i % 9), N)); break;
      default: values.emplace_back(std::map<int, std::string>{{i, std::to_string(N)}});
    }
  }
  return std::accumulate(values.begin(), values.end(), size_t(0), [](size_t acc, const value& v) {
    return acc + std::visit(
                     [](const auto& x) -> size_t {
                       using T = std::decay_t<decltype(x)>;
                       // Numbers count as their value, truncated for doubles, and the rest as
                       // their length. For N = 2 and count 5 the sum is 0 + 2 + 1 + 3 + 1 = 7.
                       if constexpr (std::is_same_v<T, int> || std::is_same_v<T, double>)
                         return size_t(x);
                       else
                         return x.size();
                     },
                     v);
  });
}

template <int N>
size_t run(int count) {
  std::string filter = std::to_string(N % 10);
  auto t = build<N>(count);
  auto lines = report<N>(t, filter);
  // The lambda calls itself through the std::function it captures by reference; fold(3) comes to
  // three times the number of lines.
  std::function<size_t(size_t)> fold = [&](size_t k) { return k == 0 ? 0 : lines.size() + fold(k - 1); };
  return fold(3) + visit_values<N>(count);
}

template <int... N>
size_t run_all(std::integer_sequence<int, N...>, int count) {
  // Shifts the sequence to start at 1, so 0, 1 runs N = 1 and N = 2.
  return (run<N + 1>(count) + ...);
}

}  // namespace inventory

int main(int argc, char** argv) {
  // Text that is not a number gives 0, which leaves the loops empty and prints 0.
  int count = argc > 1 ? std::atoi(argv[1]) : 100;
  std::cout << inventory::run_all(std::make_integer_sequence<int, 2>{}, count) << '\n';
  return 0;
}
