// The rules of the workspace's drop overlay, apart from the page.

export type DropAction = "new-source" | "replace-1" | "replace-2" | "image";

export const firstFreeSlot = (first: string | null | undefined, second: string | null | undefined): 1 | 2 | null =>
  !first ? 1 : !second ? 2 : null;

export interface Rect {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

// Left and top edges belong to the rectangle, right and bottom do not.
export const inside = (r: Rect, x: number, y: number) => x >= r.left && x < r.right && y >= r.top && y < r.bottom;

// The event's position in page pixels.
export const pagePoint = (p: { x: number; y: number }, ratio: number) => ({ x: p.x / (ratio || 1), y: p.y / (ratio || 1) });

export const dropMessages = {
  oneAtATime: "Drop one image at a time.",
  unreadable: "Choose a readable image file.",
  sourceChanged: "The source changed while loading. Choose the source again.",
  noSettings: "Could not load generation settings from this image. Choose an QIRO PNG, or load it as a source image.",
};
