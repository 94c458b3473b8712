// Multinomial outcomes of a number of independent trials, as the stations
// draw them: the phase moves and starts of the phase station, and the binomial
// thinning of the waiting entities of both clocked stations.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace hulvo {

// log(i!) for i = 0..upTo.
std::vector<double> logFactorials(std::int64_t upTo);

// The multinomial outcomes of q trials over `categories` probabilities p:
// visit(y, probability) for every split y (y[0] the first category). Up to
// 170 trials q! is a double and the weights are products of powers; beyond,
// q! and the powers would overflow and underflow, and each weight is summed
// as logarithms instead.
inline constexpr std::int32_t mostTrialsOfProducts = 170;

template <class Visit>
void forEachSplit(std::int32_t q, std::int32_t categories, const double* p, const std::vector<double>& logFactorial,
                  Visit&& visit) {
  std::vector<std::int32_t> y(static_cast<std::size_t>(categories), 0);
  const bool products = q <= mostTrialsOfProducts;
  // Depth-first over the categories; the last takes what is left.
  auto recurse = [&](auto&& self, std::int32_t c, std::int32_t left, double weight, double logWeight) -> void {
    if (c == categories - 1) {
      y[c] = left;
      if (products) {
        double w = weight;
        if (left > 0) w *= std::pow(p[c], left);
        if (w > 0) visit(y.data(), std::exp(logFactorial[q] - logFactorial[left]) * w);
        return;
      }
      if (left > 0 && !(p[c] > 0)) return;
      const double w =
          std::exp(logFactorial[q] - logFactorial[left] + logWeight + (left > 0 ? left * std::log(p[c]) : 0.0));
      if (w > 0) visit(y.data(), w);
      return;
    }
    for (std::int32_t a = 0; a <= left; ++a) {
      y[c] = a;
      double w = weight;
      double logW = logWeight;
      if (a > 0) {
        if (!(p[c] > 0)) break;
        if (products)
          w *= std::pow(p[c], a) * std::exp(-logFactorial[a]);
        else
          logW += a * std::log(p[c]) - logFactorial[a];
      }
      self(self, c + 1, left - a, w, logW);
    }
  };
  recurse(recurse, 0, q, 1.0, 0.0);
}

// The binomial outcomes of q trials, a with p and q - a with 1 - p:
// visit(a, probability), as forEachSplit gives them over two categories.
template <class Visit>
void forEachBinomialSplit(std::int32_t q, double p, const std::vector<double>& logFactorial, Visit&& visit) {
  const double other = 1 - p;
  for (std::int32_t a = 0; a <= q; ++a) {
    if (a > 0 && !(p > 0)) break;
    const std::int32_t left = q - a;
    if (q <= mostTrialsOfProducts) {
      double w = a > 0 ? std::pow(p, a) * std::exp(-logFactorial[a]) : 1.0;
      if (left > 0) w *= std::pow(other, left);
      if (w > 0) visit(a, std::exp(logFactorial[q] - logFactorial[left]) * w);
      continue;
    }
    if (left > 0 && !(other > 0)) continue;
    const double logW = a > 0 ? a * std::log(p) - logFactorial[a] : 0.0;
    const double w = std::exp(logFactorial[q] - logFactorial[left] + logW + (left > 0 ? left * std::log(other) : 0.0));
    if (w > 0) visit(a, w);
  }
}

}  // namespace hulvo
