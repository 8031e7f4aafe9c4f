/*
 * Turns progress counted in steps and weighted phases into an arrow that moves along a text scale.
 * Phase weights are first scaled to percentages; each progress call then updates the done steps,
 * percentDone combines them with the weights of earlier phases, and drawTo writes only the columns
 * still missing. Since drawn_ never goes down except in reset, a falling percentage writes no
 * arrow movement.
 */
#include "krtlib/console_progress_bar.h"

#include <algorithm>
#include <limits>

namespace {

// The nearest integer to num / den, halves upward, without floating-point error.
// `den` must not be 0.
int64_t roundHalfUp(int64_t num, int64_t den) {
    if (den < 0) {
        num = -num;
        den = -den;
    }
    int64_t quotient = num / den;
    int64_t remainder = num % den;
    // Division in C++ truncates toward zero, so a negative remainder is turned into a floor first.
    // For -7 / 2 the quotient -3 and remainder -1 become -4 and 1, and the half then rounds up to
    // -3.
    if (remainder < 0) {
        --quotient;
        remainder += den;
    }
    // Comparing with den - remainder avoids doubling the remainder, which could overflow.
    if (remainder >= den - remainder) {
        ++quotient;
    }
    return quotient;
}

int32_t saturate(int64_t value) {
    return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

}  // namespace

std::vector<int32_t> normaliseWeights(const int32_t* weights, int count, int32_t target) {
    if (weights == nullptr || count < 1) {
        return {};
    }
    std::vector<int32_t> result(weights, weights + count);
    int64_t sum = 0;
    for (int32_t weight : result) {
        sum += weight;
    }
    // A sum of zero or below has no shares to scale by.
    if (sum == target || sum <= 0) {
        return result;
    }
    // Exact values are weight * target / sum; the running remainder is kept as its
    // numerator over `sum` so that no rounding creeps in.
    int64_t remainder = 0;
    // Weights 1, 1, 1 give 33, 34, 33: each share is 33 1/3, and after the second the collected
    // error of 2/3 rounds to a carry of 1. Only positive carries are applied, so six equal weights
    // become 17 each, 102 in total.
    for (int32_t& weight : result) {
        const int64_t exact = static_cast<int64_t>(weight) * target;
        int64_t rounded = roundHalfUp(exact, sum);
        remainder += exact - rounded * sum;
        const int64_t carry = roundHalfUp(remainder, sum);
        if (carry > 0) {
            rounded += carry;
            remainder = 0;
        }
        weight = saturate(rounded);
    }
    return result;
}

ConsoleProgressBar::ConsoleProgressBar(std::FILE* out) : out_(out) {
    reset();
    write("0% |----|----|----|----|----|----|----|----|----|----| 100%\n   >");
}

ConsoleProgressBar::~ConsoleProgressBar() {
    write("\n");
}

bool ConsoleProgressBar::beginPhases(const int32_t* weights, int count) {
    if (weights == nullptr || count < 1) {
        return false;
    }
    weights_ = normaliseWeights(weights, count);
    steps_.assign(weights_.size(), 1);
    return true;
}

bool ConsoleProgressBar::setAllPhaseSteps(const int32_t* steps, int count) {
    if (steps == nullptr || count < 1) {
        return false;
    }
    steps_.assign(steps, steps + count);
    if (weights_.empty()) {
        weights_ = normaliseWeights(steps, count);
    }
    return true;
}

bool ConsoleProgressBar::setPhaseSteps(int32_t n) {
    if (phase_ < phaseCount()) {
        // setAllPhaseSteps may have stored fewer counts than there are phases; the gap is filled
        // with one step each before the current entry is set.
        if (steps_.size() <= static_cast<size_t>(phase_)) {
            steps_.resize(weights_.size(), 1);
        }
        steps_[phase_] = n;
    }
    return step(0);
}

bool ConsoleProgressBar::step(int32_t n) {
    done_ = saturate(static_cast<int64_t>(done_) + n);
    drawTo(percentDone());
    return true;
}

bool ConsoleProgressBar::nextPhase() {
    done_ = 0;
    // Without weights phaseCount() - 1 is -1, so this branch is also taken then and the bar goes
    // straight to 100%.
    if (phase_ >= phaseCount() - 1) {
        drawTo(100);
        return true;
    }
    ++phase_;
    return step(0);
}

void ConsoleProgressBar::reset() {
    weights_.clear();
    steps_.clear();
    phase_ = 0;
    done_ = 0;
    drawn_ = 0;
}

int64_t ConsoleProgressBar::percentDone() const {
    int64_t percent = 0;
    const int phases = phaseCount();
    for (int i = 0; i < phase_ && i < phases; ++i) {
        percent += weights_[i];
    }
    if (phase_ >= phases) {
        return percent;  // phases past the declared ones weigh nothing
    }
    const int64_t weight = weights_[phase_];
    const int64_t steps =
        static_cast<size_t>(phase_) < steps_.size() ? steps_[static_cast<size_t>(phase_)] : 0;
    // A phase without steps counts as complete, which also keeps the division below from having a
    // zero divisor.
    if (steps == 0) {
        return percent + weight;
    }
    return percent + roundHalfUp(static_cast<int64_t>(done_) * weight, steps);
}

void ConsoleProgressBar::drawTo(int64_t percent) {
    // The arrow moves one column per 2 percent, and only once that mark is reached: from 40 drawn,
    // 41 percent writes nothing and 42 writes one column. Fifty moves bring it under the last bar
    // of the scale.
    while (drawn_ < 100 && percent > drawn_ + 1) {
        write("\b->");
        drawn_ += 2;
    }
    if (drawn_ == 100) {
        // Further calls at 100% write "=" over itself, so the line looks the same.
        write("\b=");
    }
}

void ConsoleProgressBar::write(const char* bytes) {
    if (out_ == nullptr) {
        return;
    }
    std::fputs(bytes, out_);
    // The cursor line has no newline until destruction, so a buffered stream might otherwise hold
    // the progress back.
    std::fflush(out_);
}
