import { describe, expect, it } from "vitest";
import type { User } from "../state/gateway";
import { formatCredits, totalCredits, usersByCredits } from "./credits";

const user = (id: string, available?: number): User => ({
  id, display_name: id, ...(available === undefined ? {} : { credits: { available, reserved: 0 } }),
});

describe("credit amounts", () => {
  it.each([
    [12.5, "$12.5"],
    [3, "$3"],
    [0, "$0"],
    [7.25, "$7.25"],
    // Float noise and digits past the cents do not show.
    [0.1 + 0.2, "$0.3"],
    [2.999, "$3"],
  ])("%s shows as %s", (amount, shown) => {
    expect(formatCredits(amount)).toBe(shown);
  });

  it("lists the users from the highest balance down and adds up what they hold", () => {
    const users = [user("a", 5), user("b", 20), user("c", 7.25), user("no-credits")];
    expect(usersByCredits(users).map((u) => u.id)).toEqual(["b", "c", "a", "no-credits"]);
    expect(formatCredits(totalCredits(users))).toBe("$32.25");
    // The list it was given keeps its order.
    expect(users.map((u) => u.id)).toEqual(["a", "b", "c", "no-credits"]);
  });
});
