// The price list of examples/price_table.py written by hand in C++ for this
// one price list, as an engineer would write it to price a table of orders:
// the physical reference of the benchmark, what pricing costs when nothing
// is generic. bench/native_reference.py builds it, feeds it the benchmark's
// demands and checks its prices against the module's, bit for bit.
//
// What it does:
// - Brands and categories arrive as dictionary-encoded columns (a small list
//   of strings and one integer index per row, as in an Arrow table). Loading
//   maps each dictionary entry to the price list's own code once (a string
//   not in the price list, or a null, gets the code "none"), and each row's
//   index to that code; the timed loop never sees a string.
// - Every number a matrix row could give is computed once, in the order the
//   module evaluates the row's formula: the general matrix becomes a flat
//   array of factors indexed by season, brand, weight class and quantity tier,
//   the promotion matrices an array of (minimum quantity, factor) indexed by
//   season, category and brand.
// - Weight classes and quantity tiers are contiguous bands, so a band is the
//   count of inner edges at or below the value, after one test that the value
//   lies between the first and the last edge (which NaN fails).
// - The final half-up rounding to cents is the module's own decimal rounding.
//
// Semantics kept from the module: the first season holding the date; the
// category's promotion rows tried first, in order, and the general matrix
// only when none holds; a missing or unknown brand or category matches no
// row; NaN holds no range; a missing weight holds no band (it is read as
// NaN); a missing list price gives no price.
//
//   native_price_list INPUT OUTPUT REPEAT   (prints {"ns_per_demand": ...})
//
// INPUT (little-endian, written by native_reference.py): int64 row count n;
// six int64 season bounds (start and end of each season, microseconds);
// the category and the brand dictionaries, each an int64 count and that many
// (int64 length, bytes) strings; then the columns: int64 date[n] (epoch
// microseconds), float64 quantity[n], float64 weight[n] (NaN where null),
// float64 list_price[n], uint8 list_price_valid[n], int32 category[n] and
// int32 brand[n] (dictionary indices, -1 where null).
// OUTPUT: float64 price[n], then uint8 priced[n] (0 where there is no price).
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/values/rounding.h"

namespace {

constexpr std::array<std::string_view, 5> kCategories = {"electronics", "garden", "apparel", "kitchen", "toys"};
constexpr std::array<std::string_view, 10> kBrands = {"Alder", "Birch", "Cedar", "Dogwood", "Elm",
                                                       "Fir",   "Ginkgo", "Hazel", "Ivy",   "Juniper"};
constexpr int kSeasonCount = 3, kCategoryCount = 5, kBrandCount = 10;
constexpr std::uint8_t kNoCategory = kCategoryCount, kNoBrand = kBrandCount;

// Band edges: weight classes [0, 1), [1, 3), [3, 6), [6, 1000); quantity
// tiers [1, 5), [5, 10), [10, 50), [50, 200), [200, inf).
constexpr std::array<double, 5> kWeightEdges = {0.0, 1.0, 3.0, 6.0, 1000.0};
constexpr std::array<double, 6> kQuantityEdges = {1.0, 5.0, 10.0, 50.0, 200.0, INFINITY};
constexpr std::array<double, 5> kTierDiscounts = {0.00, 0.03, 0.06, 0.10, 0.14};
constexpr int kWeightClasses = kWeightEdges.size() - 1, kQuantityTiers = kQuantityEdges.size() - 1;
static_assert(kTierDiscounts.size() == kQuantityTiers);

constexpr std::array<double, kSeasonCount> kSeasonFactors = {0.95, 1.10, 1.00};
constexpr double kCurrencyRate = 1.0837, kMargin = 1.32, kHandlingFee = 2.45;

// The band of `x` among contiguous bands [edges[k], edges[k + 1]), or -1.
template <std::size_t N>
inline int band_of(const std::array<double, N>& edges, double x) noexcept {
    if (!(edges[0] <= x && x < edges[N - 1])) return -1;
    int band = 0;
    for (std::size_t k = 1; k + 1 < N; ++k) band += edges[k] <= x;
    return band;
}

// One promotion row that can win for its (season, category, brand): a row
// whose minimum is not below an earlier row's for the same brand never wins,
// so the rows kept have falling minimums and the first one at or below the
// quantity is the first holding row of the matrix.
struct PromotionCell {
    std::uint8_t count = 0;
    std::array<double, 3> minimum{}, factor{};
};

struct Demands {
    std::vector<std::int64_t> date;
    std::vector<double> quantity, weight, list_price;
    std::vector<std::uint8_t> list_price_valid, category, brand;  // codes of the price list

    std::size_t size() const noexcept { return date.size(); }
};

class PriceList {
public:
    explicit PriceList(const std::array<std::int64_t, 2 * kSeasonCount>& season_bounds) : bounds_(season_bounds) {
        for (int s = 0; s < kSeasonCount; ++s) {
            for (int b = 0; b < kBrandCount; ++b) {
                for (int w = 0; w < kWeightClasses; ++w) {
                    for (int t = 0; t < kQuantityTiers; ++t) {
                        // The row's formula, (1 - discount) * margin * season + weight_surcharge,
                        // with its variables as price_table.py computes them.
                        const double discount = kTierDiscounts[t] + 0.005 * (b % 3);
                        const double surcharge = 0.015 * w;
                        general_[s][b][w][t] = (1 - discount) * kMargin * kSeasonFactors[s] + surcharge;
                    }
                }
            }
            for (int c = 0; c < kCategoryCount; ++c) {
                const int first = (s * 3 + c) % 10, second = (s * 3 + c + 5) % 10;
                const std::array<Row, 3> rows = {{{first, 10.0, 0.12}, {first, 50.0, 0.18}, {second, 20.0, 0.08}}};
                for (const Row& row : rows) {
                    PromotionCell& cell = promotions_[s][c][row.brand];
                    if (cell.count > 0 && !(row.minimum < cell.minimum[cell.count - 1])) continue;
                    cell.minimum[cell.count] = row.minimum;
                    cell.factor[cell.count] = (1 - row.rebate) * kMargin;  // "(1 - rebate) * margin"
                    ++cell.count;
                }
            }
        }
    }

    // The price of one demand; false where the price list gives none.
    bool price(std::int64_t date, double quantity, double weight, double list_price, bool list_price_valid,
               std::uint8_t category, std::uint8_t brand, double& out) const noexcept {
        int season = -1;
        for (int s = 0; s < kSeasonCount; ++s) {
            if (bounds_[2 * s] <= date && date < bounds_[2 * s + 1]) {
                season = s;
                break;
            }
        }
        if (season < 0) return false;
        double factor;
        const PromotionCell& cell = promotions_[season][category][brand];
        int k = 0;
        while (k < cell.count && !(cell.minimum[k] <= quantity)) ++k;
        if (k < cell.count) {
            factor = cell.factor[k];
        } else {
            if (brand == kNoBrand) return false;
            const int w = band_of(kWeightEdges, weight), t = band_of(kQuantityEdges, quantity);
            if (w < 0 || t < 0) return false;
            factor = general_[season][brand][w][t];
        }
        if (!list_price_valid) return false;
        out = varnel::round_value(varnel::RoundingMethod::HALF_UP, (list_price * factor + kHandlingFee) * kCurrencyRate,
                                  2);
        return true;
    }

private:
    struct Row {
        int brand;
        double minimum, rebate;
    };

    std::array<std::int64_t, 2 * kSeasonCount> bounds_;
    // Indexed by the "none" codes too, where no row holds.
    std::array<std::array<std::array<PromotionCell, kBrandCount + 1>, kCategoryCount + 1>, kSeasonCount> promotions_{};
    std::array<std::array<std::array<std::array<double, kQuantityTiers>, kWeightClasses>, kBrandCount>, kSeasonCount>
        general_{};
};

// The timed loop: every demand of the columns, nothing else.
[[gnu::noinline]] void price_all(const PriceList& list, const Demands& d, double* prices, std::uint8_t* priced) {
    const std::size_t n = d.size();
    for (std::size_t i = 0; i < n; ++i) {
        double p = 0.0;
        priced[i] = list.price(d.date[i], d.quantity[i], d.weight[i], d.list_price[i], d.list_price_valid[i] != 0,
                               d.category[i], d.brand[i], p);
        prices[i] = p;
    }
}

class Reader {
public:
    explicit Reader(const char* path) {
        std::ifstream in(path, std::ios::binary | std::ios::ate);
        if (!in) throw std::runtime_error("cannot open the input");
        bytes_.resize(static_cast<std::size_t>(in.tellg()));
        in.seekg(0);
        if (!in.read(bytes_.data(), static_cast<std::streamsize>(bytes_.size()))) {
            throw std::runtime_error("cannot read the input");
        }
    }

    template <class T>
    T value() {
        T x;
        take(&x, sizeof x);
        return x;
    }

    template <class T>
    std::vector<T> array(std::size_t n) {
        std::vector<T> xs(n);
        take(xs.data(), n * sizeof(T));
        return xs;
    }

    // A dictionary's entries mapped to the codes of `names`, `none` for the others.
    template <std::size_t N>
    std::vector<std::uint8_t> dictionary(const std::array<std::string_view, N>& names, std::uint8_t none) {
        std::unordered_map<std::string_view, std::uint8_t> code;
        for (std::size_t k = 0; k < N; ++k) code.emplace(names[k], static_cast<std::uint8_t>(k));
        std::vector<std::uint8_t> codes(static_cast<std::size_t>(value<std::int64_t>()));
        for (auto& c : codes) {
            const auto length = static_cast<std::size_t>(value<std::int64_t>());
            std::string text(length, '\0');
            take(text.data(), length);
            const auto found = code.find(text);
            c = found == code.end() ? none : found->second;
        }
        return codes;
    }

    bool at_end() const noexcept { return at_ == bytes_.size(); }

private:
    void take(void* to, std::size_t n) {
        if (bytes_.size() - at_ < n) throw std::runtime_error("the input is too short");
        std::memcpy(to, bytes_.data() + at_, n);
        at_ += n;
    }

    std::vector<char> bytes_;
    std::size_t at_ = 0;
};

// Each row's dictionary index replaced by the price list's code.
std::vector<std::uint8_t> codes_of(const std::vector<std::int32_t>& indices,
                                   const std::vector<std::uint8_t>& dictionary, std::uint8_t none) {
    std::vector<std::uint8_t> codes(indices.size());
    for (std::size_t i = 0; i < indices.size(); ++i) {
        const std::int32_t k = indices[i];
        if (k >= 0 && static_cast<std::size_t>(k) >= dictionary.size()) throw std::runtime_error("index out of range");
        codes[i] = k < 0 ? none : dictionary[static_cast<std::size_t>(k)];
    }
    return codes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s INPUT OUTPUT REPEAT\n", argv[0]);
        return 2;
    }
    Demands demands;
    std::array<std::int64_t, 2 * kSeasonCount> bounds{};
    try {
        Reader in(argv[1]);
        const auto n = static_cast<std::size_t>(in.value<std::int64_t>());
        for (auto& b : bounds) b = in.value<std::int64_t>();
        const std::vector<std::uint8_t> category_codes = in.dictionary(kCategories, kNoCategory);
        const std::vector<std::uint8_t> brand_codes = in.dictionary(kBrands, kNoBrand);
        demands.date = in.array<std::int64_t>(n);
        demands.quantity = in.array<double>(n);
        demands.weight = in.array<double>(n);
        demands.list_price = in.array<double>(n);
        demands.list_price_valid = in.array<std::uint8_t>(n);
        demands.category = codes_of(in.array<std::int32_t>(n), category_codes, kNoCategory);
        demands.brand = codes_of(in.array<std::int32_t>(n), brand_codes, kNoBrand);
        if (!in.at_end()) throw std::runtime_error("the input is too long");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", argv[1], e.what());
        return 1;
    }
    const PriceList list(bounds);
    const int repeat = std::max(1, std::atoi(argv[3]));
    const std::size_t n = demands.size();

    std::vector<double> prices(n);
    std::vector<std::uint8_t> priced(n);
    std::vector<double> seconds;
    for (int r = 0; r < repeat; ++r) {
        const auto started = std::chrono::steady_clock::now();
        price_all(list, demands, prices.data(), priced.data());
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
    std::sort(seconds.begin(), seconds.end());
    std::FILE* out = std::fopen(argv[2], "wb");
    if (out == nullptr) return 1;
    const bool written = std::fwrite(prices.data(), sizeof(double), n, out) == n &&
                         std::fwrite(priced.data(), 1, n, out) == n;
    if (std::fclose(out) != 0 || !written) return 1;
    const double per_demand = n == 0 ? 0.0 : seconds[seconds.size() / 2] / static_cast<double>(n) * 1e9;
    std::printf("{\"ns_per_demand\": %.3f}\n", per_demand);
    return 0;
}
