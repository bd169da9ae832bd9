// The registration card: creates an account after the agreement was
// accepted, then signs into it. A failed sign-in is retried without a
// second registration.
import { createSignal, onCleanup, Show } from "solid-js";
import { Portal } from "solid-js/web";
import { useSystemInfo } from "../foundation/controls";
import { useDismiss } from "../foundation/dismiss";
import { gatewayInvoke } from "../state/gateway";
import { useUi } from "../state/ui";
import { registerErrorText } from "./errorText";
import { Brand, Spinner } from "./SignInCard";

export function AgreementPage(props: { onAgree: () => void; onClose: () => void }) {
  let page: HTMLDivElement | undefined;
  useDismiss({ close: () => props.onClose(), element: () => page, focus: () => page?.querySelector<HTMLElement>("button") });
  return (
    <Portal>
      <div ref={page} class="agreement-page" role="dialog" aria-modal="true" aria-label="Software agreement">
        <div class="agreement-text scrollbar">
          <h2>QIRO software agreement</h2>
          <p>QIRO is provided to you for creating images and videos on your own machines and on the QIRO network.
            You are responsible for the prompts, images and models you use, and for respecting the rights of others.</p>
          <p>Renders sent to the QIRO network are processed by other machines of the network; do not send material you
            are not allowed to share. Credits are used as the network renders for you.</p>
          <p>The software is provided as is, without warranty of any kind, to the extent the law allows.</p>
        </div>
        <button type="button" class="button" onClick={() => props.onAgree()}>Agree</button>
      </div>
    </Portal>
  );
}

export function RegisterCard(props: { finished: () => void; onLogin?: () => void }) {
  const ui = useUi();
  const { systemInfo } = useSystemInfo();
  const [name, setName] = createSignal("");
  const [email, setEmail] = createSignal("");
  const [password, setPassword] = createSignal("");
  const [confirm, setConfirm] = createSignal("");
  const [busy, setBusy] = createSignal(false);
  const [agreement, setAgreement] = createSignal(false);
  const [created, setCreated] = createSignal(false);
  const [error, setErrorText] = createSignal("");
  let shown = true;
  onCleanup(() => (shown = false));

  const go = async () => {
    if (!shown || busy()) return;
    setBusy(true);
    setErrorText("");
    const address = email().trim().toLowerCase();
    try {
      if (!created()) {
        const machine = systemInfo()?.machine_id;
        const input: Record<string, unknown> = { email: address, password: password(), name: name().trim() };
        if (machine) input.machine_id = machine;
        await gatewayInvoke("api_register", { input });
        setCreated(true);
      }
      await gatewayInvoke("api_login", { input: { email: address, password: password() } });
      setPassword("");
      setConfirm("");
      props.finished();
    } catch (e) {
      if (!shown) return;
      const text = registerErrorText(e, created());
      if (text) setErrorText(text);
    } finally {
      if (shown) setBusy(false);
    }
  };

  const submit = (e: SubmitEvent) => {
    e.preventDefault();
    if (busy() || agreement()) return;
    setErrorText("");
    ui.setError("");
    if (name().trim() === "" || email().trim() === "" || password() === "") {
      setErrorText("All fields are required");
      return;
    }
    if (password() !== confirm()) {
      setErrorText("Passwords must match");
      return;
    }
    if (created()) void go();
    else setAgreement(true);
  };

  const locked = () => busy() || agreement() || created();
  const field = (label: string, type: string, autocomplete: string, value: () => string, set: (v: string) => void) => (
    <label class="login-field">
      <span>{label}</span>
      <input type={type} aria-label={label} autocomplete={autocomplete} autocapitalize={type === "email" ? "none" : undefined}
        required disabled={locked()} value={value()} onInput={(e) => set(e.currentTarget.value)} />
    </label>
  );

  return (
    <section class="login-card" aria-label="Register for QIRO">
      <Brand title="Create an account" lead="Register for your creative workspace." />
      <form class="login-form" aria-busy={busy()} onSubmit={submit}>
        {field("Name", "text", "name", name, setName)}
        {field("Email", "email", "username", email, setEmail)}
        {field("Password", "password", "new-password", password, setPassword)}
        {field("Confirm password", "password", "new-password", confirm, setConfirm)}
        <button type="submit" class="button login-submit" disabled={busy() || agreement()}>
          <Show when={busy()} fallback={created() ? "Sign in to your new account" : "Register"}>
            <Spinner /> {created() ? "Signing in…" : "Creating account…"}
          </Show>
        </button>
      </form>
      <Show when={error()}><p class="login-error" role="alert">{error()}</p></Show>
      <Show when={props.onLogin}>
        <p class="login-note">Already have an account?{" "}
          <button type="button" class="login-link" onClick={() => props.onLogin?.()}>Sign in</button></p>
      </Show>
      <Show when={agreement()}>
        <AgreementPage onAgree={() => { setAgreement(false); void go(); }} onClose={() => setAgreement(false)} />
      </Show>
    </section>
  );
}
