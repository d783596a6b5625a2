/* Deep and branching recursion: Fibonacci, Ackermann, mutual recursion,
   Towers of Hanoi, recursive quicksort and a recursive descent evaluator. */
#include "runtime.h"

/* Naive double recursion whose call count grows exponentially; fib(20) is 6765. */
static uint32_t fib(uint32_t n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }

/* Ackermann function; ack(2, 3) = 9 and ack(3, 3) = 61, with recursion nested deeply in the second
   argument. */
static uint32_t ack(uint32_t m, uint32_t n) {
  if (m == 0) return n + 1;
  if (n == 0) return ack(m - 1, 1);
  return ack(m - 1, ack(m, n - 1));
}

static int is_odd(uint32_t n);
/* Each call removes one from n, so depth equals n; is_even(1001) gives 0 and is_odd(777) gives 1. */
static int is_even(uint32_t n) { return n == 0 ? 1 : is_odd(n - 1); }
static int is_odd(uint32_t n) { return n == 0 ? 0 : is_even(n - 1); }

static uint32_t hanoi_moves;
static uint32_t hanoi_sig;
/* Moves n - 1 disks to the spare peg, one disk to the target, then n - 1 onto it, giving 2^n - 1
   moves (4095 for n = 12). */
static void hanoi(int n, int from, int to, int via) {
  if (n == 0) return;
  hanoi(n - 1, from, via, to);
  ++hanoi_moves;
  /* from * 3 + to gives each ordered pair of pegs 0..2 a distinct code, and the hash depends on
     move order. */
  hanoi_sig = hanoi_sig * 31u + (uint32_t)(from * 3 + to);
  hanoi(n - 1, via, to, from);
}

/* Hoare-style partition over the inclusive range lo..hi with the middle element as pivot.
   Afterwards j < i, lo..j holds values ≤ pivot and i..hi holds values ≥ pivot. */
static void quicksort(int32_t* a, int lo, int hi) {
  if (lo >= hi) return;
  int32_t pivot = a[(lo + hi) / 2];
  int i = lo, j = hi;
  while (i <= j) {
    while (a[i] < pivot) ++i;
    while (a[j] > pivot) --j;
    /* Equal elements are swapped too, which moves both indices and ensures progress. */
    if (i <= j) {
      int32_t t = a[i];
      a[i] = a[j];
      a[j] = t;
      ++i;
      --j;
    }
  }
  quicksort(a, lo, j);
  quicksort(a, i, hi);
}

/* expr := term (('+'|'-') term)*, term := factor (('*'|'/'|'%') factor)*,
   factor := number | '(' expr ')' | '-' factor */
static const char* cursor;
/* Forward declaration, because factor calls expr for parentheses. */
static int32_t expr(void);
/* Each parser consumes characters from the shared cursor and leaves it on the first unconsumed
   one. Whitespace is not accepted, and a non-digit yields 0 without moving. */
static int32_t factor(void) {
  if (*cursor == '(') {
    ++cursor;
    int32_t v = expr();
    ++cursor; /* ')' */
    return v;
  }
  if (*cursor == '-') {
    ++cursor;
    /* Unary minus applies only to the next factor, so -2*3 parses as (-2)*3. */
    return -factor();
  }
  int32_t v = 0;
  while (*cursor >= '0' && *cursor <= '9') v = v * 10 + (*cursor++ - '0');
  return v;
}
static int32_t term(void) {
  int32_t v = factor();
  /* The loop makes operators left-associative: 8/2/2 gives 2. */
  for (;;) {
    char op = *cursor;
    if (op != '*' && op != '/' && op != '%') return v;
    ++cursor;
    int32_t r = factor();
    if (op == '*') v *= r;
    else if (op == '/') v = r ? v / r : 0;
    else v = r ? v % r : 0;
  }
}
static int32_t expr(void) {
  int32_t v = term();
  for (;;) {
    char op = *cursor;
    if (op != '+' && op != '-') return v;
    ++cursor;
    int32_t r = term();
    v = op == '+' ? v + r : v - r;
  }
}

static int32_t data[300];

int main(void) {
  for (uint32_t n = 0; n <= 20; ++n) put(fib(n));
  put(ack(2, 3));
  put(ack(3, 3));
  put((uint32_t)is_even(1001));
  put((uint32_t)is_odd(777));
  hanoi(12, 0, 2, 1);
  put(hanoi_moves);
  put(hanoi_sig);

  uint32_t seed = 12345;
  for (int i = 0; i < 300; ++i) {
    seed = seed * 1103515245u + 12345u;
    /* seed >> 1 keeps 31 bits; subtracting 2^30 centres the values in [-2^30, 2^30). */
    data[i] = (int32_t)(seed >> 1) - (1 << 30);
  }
  quicksort(data, 0, 299);
  for (int i = 0; i < 300; i += 7) put((uint32_t)data[i]);
  int sorted = 1;
  /* sorted stays 1 only if every adjacent pair is in order. */
  for (int i = 1; i < 300; ++i) sorted &= data[i - 1] <= data[i];
  put((uint32_t)sorted);

  static const char* const exprs[] = {
      "1+2*3", "(1+2)*3", "-(7*-6)%5", "100/7-100%7", "((((((9))))))*-(-1)", "2147483647+1", "-8/3*3+(-8%3)",
  };
  for (unsigned i = 0; i < sizeof exprs / sizeof exprs[0]; ++i) {
    /* cursor must be reset before each parse. */
    cursor = exprs[i];
    put((uint32_t)expr());
  }
  flush_results();
  return 0;
}
