// The TEXT screen: a chat with a local language model, the answer streamed
// in as rendered Markdown.
import "highlight.js/styles/github-dark.css";
import { createEffect, createMemo, createSignal, For, on, Show } from "solid-js";
import { Button } from "../foundation/Button";
import { useDismissWhile } from "../foundation/dismiss";
import { copyToClipboard } from "../foundation/helpers";
import { Icon } from "../foundation/Icon";
import { mergeStyles, styles } from "../foundation/styles";
import { copyText } from "./chatRules";
import { useChatStore } from "./chatStore";
import { createFollow } from "./follow";
import { renderMarkdown } from "./markdown";
import { CHAT_MODELS } from "./models";

const smallButton = { "border-radius": "0.4em", "font-size": "0.618em" };

export function ChatSection(props: { text: string; index: number; onDelete: (index: number) => void }) {
  const html = createMemo(() => renderMarkdown(props.text));
  return (
    <div
      class="chat-section"
      style={{
        position: "relative", display: "flex", "flex-direction": "column", "justify-content": "center", width: "100%",
        overflow: "hidden", padding: "0 3em", background: "rgb(18, 17, 16)", margin: "0.5em 0", "border-radius": "4px",
        "min-height": "4.5em",
      }}
    >
      <div style={{ position: "absolute", top: "0.3em", right: "0.3em" }}>
        <Button icon style={smallButton} aria-label="Copy" onClick={() => void copyToClipboard(copyText(props.text)).catch(console.error)}>
          <Icon name="copy" />
        </Button>
      </div>
      <div class="chat-text" innerHTML={html()} />
      <div style={{ position: "absolute", bottom: "0.3em", right: "0.3em" }}>
        <Button icon style={smallButton} aria-label="Delete" onClick={() => props.onDelete(props.index)}>
          <Icon name="close" />
        </Button>
      </div>
    </div>
  );
}

// Within a few pixels of the end counts as the end (zoom rounds
// positions); `ahead` pixels more once a scroll of that size has moved.
function atBottom(el: HTMLElement, ahead = 0): boolean {
  return el.scrollHeight - el.scrollTop - el.clientHeight - ahead <= 4;
}

export function ChatScreen() {
  const s = useChatStore();
  const [listOpen, setListOpen] = createSignal(false);
  useDismissWhile(listOpen, { close: () => setListOpen(false) });
  const selected = () => CHAT_MODELS[s.selectedModel()] ?? CHAT_MODELS[0]!;
  // The view follows a growing answer while it shows the conversation's
  // end; scrolled up to read, it stays where the user put it until the
  // next question or a scroll back down.
  let conversation!: HTMLDivElement;
  const follow = createFollow();
  createEffect(
    on([s.chat, s.shownStatus, s.submitting], () => {
      if (!follow.following()) return;
      const from = conversation.scrollTop;
      conversation.scrollTop = conversation.scrollHeight;
      follow.moved(from, conversation.scrollTop);
    }),
  );
  return (
    <section aria-label="TEXT" class="chat-screen" style={mergeStyles(styles.viewContainer, { "flex-direction": "row", width: "100%" })}>
      <div style={{ width: "18em", "font-size": "0.75em", padding: "1em 0.5em", overflow: "auto", "flex-shrink": 0 }}>
        <div style={{ display: "flex", "justify-content": "space-between", "align-items": "center" }}>
          <div style={{ display: "flex", gap: "0.3em" }}>
            <Button icon style={{ "border-radius": "0.4em" }} aria-label="Clear conversation" onClick={() => s.clearConversation()}>
              <Icon name="close" />
            </Button>
            <Button active={!s.gpu()} aria-pressed={!s.gpu()} onClick={() => s.setGpu(false)}>CPU</Button>
            <Button active={s.gpu()} aria-pressed={s.gpu()} onClick={() => s.setGpu(true)}>GPU</Button>
          </div>
          <span class="chat-status">{s.shownStatus()}</span>
        </div>
        <div
          class="chat-model"
          role="button"
          aria-expanded={listOpen()}
          style={mergeStyles(styles.listitem, { cursor: "pointer" })}
          onClick={() => setListOpen(!listOpen())}
        >
          <b>{selected().repo}</b>
        </div>
        <Show when={listOpen()}>
          <div class="chat-model-list" style={{ display: "flex", "flex-direction": "column", gap: "0.2em", "margin-top": "0.5em" }}>
            <For each={CHAT_MODELS}>
              {(m, i) => (
                <Button
                  active={m.repo === selected().repo}
                  style={{ "text-align": "left", "justify-content": "flex-start" }}
                  onClick={() => {
                    s.setSelectedModel(i());
                    setListOpen(false);
                  }}
                >
                  {m.name}
                </Button>
              )}
            </For>
          </div>
        </Show>
      </div>
      <div style={{ flex: 1, "min-width": 0, "max-width": "60em", display: "flex", "flex-direction": "column", overflow: "auto" }}>
        <div
          ref={conversation}
          class="chat-conversation"
          style={{ padding: "0 3.5em 0 3em", "overflow-y": "auto", flex: 1, "min-height": 0 }}
          onScroll={() => follow.scrolled(conversation.scrollTop, atBottom(conversation))}
          // A wheel says where it goes before its smooth scroll has moved the
          // view: a piece arriving meanwhile must not pull it back down, nor
          // leave it short of an end that moved on.
          onWheel={(e) => follow.wheel(e.deltaY, atBottom(conversation, e.deltaY))}
        >
          <For each={s.chat()}>
            {(entry, i) => (
              <Show when={entry !== ""}>
                <ChatSection text={entry} index={i()} onDelete={(index) => s.deleteChatSection(index)} />
              </Show>
            )}
          </For>
          <Show when={s.submitting()}>
            <div class="chat-waiting" style={{ margin: "1em" }}>{s.shownStatus()}</div>
          </Show>
        </div>
        <div style={{ display: "flex", "flex-direction": "row", padding: "0.5em 0" }}>
          <textarea
            aria-label="Message"
            rows={5}
            placeholder="..."
            autocapitalize="off"
            autocomplete="off"
            spellcheck={false}
            style={{ flex: 1, "font-size": "20px", color: "rgba(255,255,255,0.618)" }}
            value={s.newChat()}
            onInput={(e) => s.setNewChat(e.currentTarget.value)}
          />
          <div style={{ display: "flex", "flex-direction": "column", gap: "0.2em", "margin-left": "0.3em" }}>
            <Button icon aria-label="Clear message" onClick={() => s.clearInput()}>
              <Icon name="close" />
            </Button>
            <Button icon active={s.deepThink()} aria-pressed={s.deepThink()} aria-label="Deep think" onClick={() => s.setDeepThink(!s.deepThink())}>
              <Icon name="bulb" />
            </Button>
            <Show
              when={!s.submitting()}
              fallback={
                <Button icon disabled aria-busy aria-label="Waiting">
                  <Icon name="spinner" />
                </Button>
              }
            >
              <Button
                icon
                aria-label="Send"
                style={{ background: "rgba(101, 101, 209, 0.6)" }}
                onClick={() => {
                  follow.resume();
                  void s.handleChat();
                }}
              >
                <Icon name="send" />
              </Button>
            </Show>
          </div>
        </div>
      </div>
      <div style={{ width: "2em", "flex-shrink": 0 }} />
    </section>
  );
}
