// What went wrong with the last network submission, and the ways out: retry
// the reference uploads of a job that exists, or, when the create answer was
// lost, look at the recent jobs before allowing another submission.
import { createEffect, createSignal, For, on, Show } from "solid-js";
import { errorText } from "../foundation/apiError";
import { useUi } from "../state/ui";
import { NetworkRender, useSubmissionState, type NetworkRenderJob } from "./submission";

export function SubmissionStatusPanel() {
  const ui = useUi();
  const state = useSubmissionState();
  const [error, setError] = createSignal("");
  const [recent, setRecent] = createSignal<NetworkRenderJob[] | undefined>();
  const [checkError, setCheckError] = createSignal("");
  const [checking, setChecking] = createSignal(false);
  let check = 0;

  const troubled = () => state().phase === "failed" || state().phase === "uncertain";
  createEffect(on(() => state().phase, (phase, before) => {
    if (phase !== "failed" && phase !== "uncertain") setError("");
    if (before === "uncertain" && phase !== "uncertain") {
      check++;
      setRecent(undefined);
      setCheckError("");
      setChecking(false);
    }
  }));

  const retry = async () => {
    ui.setError("");
    setError("");
    try {
      await NetworkRender.retrySubmission();
    } catch (e) {
      setError(errorText(e));
    }
  };
  const discard = () => {
    setError("");
    try {
      NetworkRender.clearSubmission();
    } catch (e) {
      setError(errorText(e));
    }
  };
  const checkRecent = async () => {
    const mine = ++check;
    setChecking(true);
    setCheckError("");
    try {
      const jobs = await NetworkRender.get_all({ limit: 10, offset: 0, sortField: "_id", sortDirection: "DESC" });
      if (mine === check) setRecent(Array.isArray(jobs) ? jobs : []);
    } catch (e) {
      if (mine === check) setCheckError(errorText(e));
    } finally {
      if (mine === check) setChecking(false);
    }
  };
  const running = () => state().phase === "creating" || state().phase === "uploading";

  return (
    <Show when={troubled() || error()}>
      <section class="submission-status" aria-label="Cloud submission status" aria-live="polite" style={{ width: "100%", padding: "0.4em", "font-size": "0.72em" }}>
        <Show when={state().jobId}><div>{`Job: ${state().jobId}`}</div></Show>
        <Show when={state().message}><div class="submission-message">{state().message}</div></Show>
        <Show when={error()}><div role="alert">{error()}</div></Show>
        <Show when={state().retryable}>
          <p>Retry continues this job. It does not create another job.</p>
          <button type="button" disabled={running()} onClick={() => void retry()}>Retry reference uploads</button>
        </Show>
        <Show when={state().phase === "failed"}>
          <p>Discarding retry details leaves the existing job on the server.</p>
          <button type="button" onClick={discard}>Discard retry details</button>
        </Show>
        <Show when={state().phase === "uncertain"}>
          <p>The server may have created this job. Check your cloud jobs before submitting again; another submission can create a second paid job.</p>
          <button type="button" disabled={checking()} onClick={() => void checkRecent()}>{checking() ? "Checking recent jobs…" : "Check recent jobs"}</button>
          <Show when={checkError()}><div role="alert">{checkError()}</div></Show>
          <Show when={recent()}>
            {(jobs) => (
              <div role="group" aria-label="Recent cloud jobs">
                <p>Latest ten jobs, including unfinished jobs. This list cannot prove whether a lost request created a job.</p>
                <Show when={jobs().length > 0} fallback={<p>No recent jobs returned.</p>}>
                  <ul>
                    <For each={jobs()}>
                      {(j) => <li>{[j.id ?? "", j.status ?? "", (j.render?.pos ?? "").slice(0, 120) || "No prompt"].join(" · ")}</li>}
                    </For>
                  </ul>
                </Show>
                <button type="button" onClick={discard}>I checked my jobs; allow a new submission</button>
              </div>
            )}
          </Show>
        </Show>
      </section>
    </Show>
  );
}
