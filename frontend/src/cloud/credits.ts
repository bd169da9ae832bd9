// Credit amounts as the account screens show them, and the order of the
// administrator's user list.
import { formatNumber } from "../foundation/helpers";
import type { User } from "../state/gateway";

// "$" and the amount in the user's locale, at most two fraction digits and
// no trailing zeros: 12.5 is "$12.5", 3 is "$3".
export function formatCredits(amount: number): string {
  return `$${formatNumber(amount, 2)}`;
}

export function availableCredits(user: User): number {
  const a = user.credits?.available;
  return typeof a === "number" && Number.isFinite(a) ? a : 0;
}

// Highest balance first; users of equal balance keep the service's order.
export function usersByCredits(users: readonly User[]): User[] {
  return [...users].sort((a, b) => availableCredits(b) - availableCredits(a));
}

export function totalCredits(users: readonly User[]): number {
  return users.reduce((sum, u) => sum + availableCredits(u), 0);
}
