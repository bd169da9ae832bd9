import { describe, expect, it } from "vitest";
import { createFollow, type Follow } from "./follow";

type Step =
  | ["moved", number, number]
  | ["scrolled", number, boolean]
  | ["wheel", number, boolean]
  | ["resume"];

function run(steps: Step[]): Follow {
  const f = createFollow();
  for (const step of steps) {
    if (step[0] === "moved") f.moved(step[1], step[2]);
    else if (step[0] === "scrolled") f.scrolled(step[1], step[2]);
    else if (step[0] === "wheel") f.wheel(step[1], step[2]);
    else f.resume();
  }
  return f;
}

describe("the conversation following its answer", () => {
  it.each<[string, Step[], boolean]>([
    ["follows from the start", [], true],
    ["follows its own moves to the end", [["moved", 0, 200], ["scrolled", 200, true], ["moved", 200, 400], ["scrolled", 400, true]], true],
    ["stops on a wheel up", [["moved", 0, 200], ["scrolled", 200, true], ["wheel", -100, false]], false],
    ["stops when the view moves up", [["moved", 0, 200], ["scrolled", 200, true], ["scrolled", 150, false]], false],
    // The late event of the screen's own move, after the wheel up began.
    ["stays stopped through the late event of its own move", [["moved", 0, 200], ["scrolled", 200, true], ["moved", 200, 400], ["wheel", -100, false], ["scrolled", 400, true]], false],
    ["stays stopped as the user's scroll goes up after it", [["moved", 0, 200], ["wheel", -100, false], ["scrolled", 200, true], ["scrolled", 120, false], ["scrolled", 0, false]], false],
    ["follows again on a wheel down that reaches the end", [["wheel", -100, false], ["scrolled", 0, false], ["wheel", 100, true]], true],
    ["not on a wheel down short of the end", [["wheel", -100, false], ["scrolled", 0, false], ["wheel", 100, false]], false],
    // A drag of the scroll bar or the End key: a scroll the screen did not make.
    ["follows again when the user scrolls to the end", [["wheel", -100, false], ["scrolled", 0, false], ["scrolled", 400, true]], true],
    ["follows the next question's answer", [["wheel", -100, false], ["scrolled", 0, false], ["resume"]], true],
    ["a move that did not move the view leaves no mark", [["moved", 400, 400], ["wheel", -100, false], ["scrolled", 0, false], ["scrolled", 400, true]], true],
  ])("%s", (_, steps, following) => {
    expect(run(steps).following()).toBe(following);
  });
});
