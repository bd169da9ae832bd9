// Whether the conversation follows a growing answer: it does while it shows
// the conversation's end; scrolled up to read, it stays where the user put
// it until a scroll back down to the end or the next question. Only the user moves the view up;
// following moves it down.
//
// A scroll event reports the view's position a frame or more after it
// moved. The event for the screen's own move to the end can therefore come
// after the user's wheel up has begun (a busy machine makes that likely),
// and it must not turn following back on: the next piece of the answer
// would pull the view back down and end the user's scroll.
export interface Follow {
  following(): boolean;
  // The screen moved the view itself, from `from` to `to` (as read back).
  moved(from: number, to: number): void;
  // A scroll event: the view's position, and whether it shows the end.
  scrolled(top: number, atEnd: boolean): void;
  // A wheel turn: its direction, and whether it reaches the end.
  wheel(deltaY: number, reachesEnd: boolean): void;
  // A question was sent: its answer is followed.
  resume(): void;
}

export function createFollow(): Follow {
  let following = true;
  let lastTop = 0;
  let ownTop: number | null = null;
  return {
    following: () => following,
    moved(from, to) {
      if (to !== from) ownTop = to;
    },
    scrolled(top, atEnd) {
      const own = ownTop !== null && top === ownTop;
      ownTop = null;
      if (top < lastTop) following = false;
      else if (atEnd && !own) following = true;
      lastTop = top;
    },
    wheel(deltaY, reachesEnd) {
      if (deltaY < 0) following = false;
      else if (deltaY > 0 && reachesEnd) following = true;
    },
    resume() {
      following = true;
    },
  };
}
