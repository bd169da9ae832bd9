// The update check the Settings screen runs each time it opens: ask the
// shell's updater for a newer version, and when there is one download,
// check and install it and restart the program. There is nothing to
// confirm; every step and every failure is told through `show` (the
// error banner), each text replacing the one before.
import { errorText } from "../foundation/apiError";
import { CommandChannel, invokeCommand, restartApp } from "../bridge/transport";

// What "plugin:updater|check" answers when a newer version is offered.
export interface UpdateOffer {
  rid: number;
  available: boolean;
  currentVersion: string;
  version: string;
  date: string;
  body: string;
  rawJson?: unknown;
}

// The download's events, as the updater streams them.
export type UpdateEvent =
  | { event: "Started"; data?: { contentLength?: number } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

export interface UpdateCheckDeps {
  invoke: <T>(name: string, args?: Record<string, unknown>) => Promise<T>;
  restart: () => Promise<unknown>;
  show: (text: string) => void;
  log: (...values: unknown[]) => void;
}

const shellDeps: UpdateCheckDeps = {
  invoke: (name, args) => invokeCommand(name, args),
  restart: restartApp,
  show: () => {},
  log: (...values) => console.log(...values),
};

export async function runUpdateCheck(deps: Partial<UpdateCheckDeps> & Pick<UpdateCheckDeps, "show">): Promise<void> {
  const { invoke, restart, show, log } = { ...shellDeps, ...deps };
  try {
    log("check for update.");
    const update = await invoke<UpdateOffer | null>("plugin:updater|check");
    log("update", update);
    if (!update) return;
    show(`found update ${update.version} from ${update.date} with notes ${update.body}`);
    let downloaded = 0;
    let total = 0;
    const onEvent = new CommandChannel<UpdateEvent>();
    onEvent.onmessage = (message) => {
      switch (message.event) {
        case "Started": {
          const length = message.data?.contentLength;
          total = length ?? 0;
          // A server that gives no size: say so rather than "undefined".
          show(`started downloading ${length ?? "an unknown number of"} bytes`);
          break;
        }
        case "Progress":
          downloaded += message.data.chunkLength;
          show(`downloaded ${downloaded} from ${total}`);
          break;
        case "Finished":
          show("download finished");
          break;
      }
    };
    await invoke("plugin:updater|download_and_install", { onEvent, rid: update.rid });
    show("update installed");
    await restart();
  } catch (e) {
    show(errorText(e));
  }
}
