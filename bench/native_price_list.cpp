// The price list of examples/price_table.py written by hand in C++ for this
// one price list: hash maps on the equality keys, the bands scanned directly,
// no interpretation, and the module's own decimal rounding. It is the
// physical reference of the benchmark: what pricing costs when nothing is
// generic. bench/native_reference.py builds it, feeds it the benchmark's
// demands and checks its prices against the module's.
//
//   native_price_list INPUT OUTPUT REPEAT   (prints {"ns_per_demand": ...})
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/values/rounding.h"

namespace {

constexpr std::array<std::string_view, 5> kCategories = {"electronics", "garden", "apparel", "kitchen", "toys"};
constexpr std::array<std::string_view, 10> kBrands = {"Alder", "Birch", "Cedar", "Dogwood", "Elm",
                                                       "Fir",   "Ginkgo", "Hazel", "Ivy",   "Juniper"};
constexpr std::array<std::array<double, 2>, 4> kWeightClasses = {{{0.0, 1.0}, {1.0, 3.0}, {3.0, 6.0}, {6.0, 1000.0}}};
constexpr std::array<std::array<double, 3>, 5> kQuantityTiers = {
    {{1.0, 5.0, 0.00}, {5.0, 10.0, 0.03}, {10.0, 50.0, 0.06}, {50.0, 200.0, 0.10}, {200.0, INFINITY, 0.14}}};
constexpr std::array<double, 3> kSeasonFactors = {0.95, 1.10, 1.00};
constexpr double kCurrencyRate = 1.0837, kMargin = 1.32, kHandlingFee = 2.45;

struct Demand {
    std::int64_t date;
    double quantity, weight, list_price;
    std::string category, brand;
};

struct Promotion {
    int brand;
    double minimum, rebate;
};

class PriceList {
public:
    explicit PriceList(std::array<std::int64_t, 6> season_bounds) : bounds_(season_bounds) {
        for (int b = 0; b < 10; ++b) brands_.emplace(kBrands[b], b);
        for (int c = 0; c < 5; ++c) categories_.emplace(kCategories[c], c);
        for (int s = 0; s < 3; ++s) {
            for (int c = 0; c < 5; ++c) {
                const int first = (s * 3 + c) % 10, second = (s * 3 + c + 5) % 10;
                promotions_[s][c] = {{{first, 10.0, 0.12}, {first, 50.0, 0.18}, {second, 20.0, 0.08}}};
            }
        }
    }

    std::optional<double> price(const Demand& d) const {
        int season = -1;
        for (int s = 0; s < 3; ++s) {
            if (bounds_[2 * s] <= d.date && d.date < bounds_[2 * s + 1]) {
                season = s;
                break;
            }
        }
        if (season < 0) return std::nullopt;
        const auto brand = brands_.find(d.brand);
        std::optional<double> factor;
        if (const auto category = categories_.find(d.category); category != categories_.end()) {
            for (const Promotion& p : promotions_[season][category->second]) {
                if (brand != brands_.end() && p.brand == brand->second && p.minimum <= d.quantity) {
                    factor = (1 - p.rebate) * kMargin;
                    break;
                }
            }
        }
        if (!factor) {
            if (brand == brands_.end()) return std::nullopt;
            const int b = brand->second;
            for (int w = 0; w < 4 && !factor; ++w) {
                if (!(kWeightClasses[w][0] <= d.weight && d.weight < kWeightClasses[w][1])) continue;
                for (const auto& [qmin, qmax, discount] : kQuantityTiers) {
                    if (qmin <= d.quantity && d.quantity < qmax) {
                        const double row_discount = discount + 0.005 * (b % 3);
                        factor = (1 - row_discount) * kMargin * kSeasonFactors[season] + 0.015 * w;
                        break;
                    }
                }
            }
            if (!factor) return std::nullopt;
        }
        const double price = (d.list_price * *factor + kHandlingFee) * kCurrencyRate;
        return varnel::round_value(varnel::RoundingMethod::HALF_UP, price, 2);
    }

private:
    std::array<std::int64_t, 6> bounds_;
    std::unordered_map<std::string_view, int> brands_, categories_;
    std::array<std::array<std::array<Promotion, 3>, 5>, 3> promotions_{};
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s INPUT OUTPUT REPEAT\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1]);
    std::array<std::int64_t, 6> bounds{};
    for (auto& b : bounds) in >> b;
    std::vector<Demand> demands;
    Demand d;
    while (in >> d.date >> d.quantity >> d.weight >> d.list_price >> d.category >> d.brand) demands.push_back(d);
    const PriceList list(bounds);
    const int repeat = std::max(1, std::atoi(argv[3]));

    std::vector<std::optional<double>> prices(demands.size());
    std::vector<double> seconds;
    for (int r = 0; r < repeat; ++r) {
        const auto started = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < demands.size(); ++i) prices[i] = list.price(demands[i]);
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
    std::sort(seconds.begin(), seconds.end());
    std::FILE* out = std::fopen(argv[2], "w");
    if (out == nullptr) return 1;
    for (const auto& p : prices) {
        if (p) std::fprintf(out, "%.17g\n", *p);
        else std::fprintf(out, "none\n");
    }
    std::fclose(out);
    std::printf("{\"ns_per_demand\": %.3f}\n", seconds[seconds.size() / 2] / static_cast<double>(demands.size()) * 1e9);
    return 0;
}
