// Prices are integers in cents; only formatPrice makes text of them.

export const CURRENCY = "EUR";
export const VAT_RATE = 0.2;

// The price with VAT, rounded to the cent.
export function withVat(cents) {
  return Math.round(cents * (1 + VAT_RATE));
}

// A discount in percent, never below zero.
export function discounted(cents, percent) {
  const off = Math.round((cents * percent) / 100);
  return Math.max(0, cents - off);
}

// "12.34 EUR" for 1234, "-0.50 EUR" for a refund of 50.
export function formatPrice(cents) {
  const sign = cents < 0 ? "-" : "";
  const abs = Math.abs(cents);
  const whole = Math.floor(abs / 100);
  const rest = String(abs % 100).padStart(2, "0");
  return `${sign}${whole}.${rest} ${CURRENCY}`;
}
