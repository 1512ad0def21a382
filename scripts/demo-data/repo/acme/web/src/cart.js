import { withVat, formatPrice } from "./pricing.js";

export const SHIPPING_CENTS = 490;

// The cart's lines: { sku, name, cents, quantity }.
export function subtotal(lines) {
  return lines.reduce((sum, line) => sum + line.cents * line.quantity, 0);
}

export function total(lines) {
  const goods = withVat(subtotal(lines));
  return goods + SHIPPING_CENTS;
}

export function summary(lines) {
  return `${lines.length} item(s), ${formatPrice(total(lines))}`;
}
