// The sign-in card: signs in, and resets a forgotten password with a code
// the service sends by e-mail. Every call goes through the gateway.
import { createSignal, onCleanup, onMount, Show } from "solid-js";
import { gatewayInvoke, subscribeSession } from "../state/gateway";
import { useUi } from "../state/ui";
import { signInErrorText } from "./errorText";
import { Icon } from "../foundation/Icon";

type Mode = "login" | "request-reset" | "set-password";

export function Brand(props: { title: string; lead: unknown }) {
  return (
    <header class="login-header">
      <div class="login-brand">
        <span class="login-brand-name">QIRO</span>
        <span class="login-brand-tag">IMAGE &amp; VIDEO STUDIO</span>
      </div>
      <h2>{props.title}</h2>
      <p class="login-lead">{props.lead as never}</p>
    </header>
  );
}

export function Spinner() {
  return <span class="login-spinner" aria-hidden="true" />;
}

export function SignInCard(props: { onRegister: () => void }) {
  const ui = useUi();
  const [mode, setModeSignal] = createSignal<Mode>("login");
  const [email, setEmail] = createSignal("");
  const [code, setCode] = createSignal("");
  const [password, setPassword] = createSignal("");
  const [confirm, setConfirm] = createSignal("");
  const [visible, setVisible] = createSignal(false);
  const [error, setErrorText] = createSignal("");
  const [success, setSuccess] = createSignal("");
  const [busy, setBusy] = createSignal(false);
  let request = 0;
  let shown = true;

  const clearSecrets = () => {
    setPassword("");
    setConfirm("");
    setCode("");
  };
  const setMode = (next: Mode) => {
    request++;
    setModeSignal(next);
    setBusy(false);
    clearSecrets();
    setErrorText("");
    setSuccess("");
    ui.setError("");
    setVisible(false);
  };
  const current = (mine: number) => shown && mine === request;
  const fail = (mine: number, e: unknown, prefix: string) => {
    if (!current(mine)) return;
    const text = signInErrorText(e, prefix);
    if (text) setErrorText(text);
  };

  onMount(() => void ui.handleGetMe());
  let lastGeneration: number | undefined;
  const stop = subscribeSession((s) => {
    if (lastGeneration !== undefined && s.generation !== lastGeneration && shown) {
      clearSecrets();
      setErrorText("");
      setSuccess("");
      setModeSignal("login");
    }
    lastGeneration = s.generation;
  });
  onCleanup(() => {
    shown = false;
    stop();
    clearSecrets();
  });

  const signIn = async () => {
    if (busy()) return;
    const mine = ++request;
    setBusy(true);
    setErrorText("");
    setSuccess("");
    ui.setError("");
    try {
      await gatewayInvoke("api_login", { input: { email: email().trim(), password: password() } });
    } catch (e) {
      fail(mine, e, "Sign-in failed");
    } finally {
      if (current(mine)) {
        setPassword("");
        setBusy(false);
      }
    }
  };

  const requestCode = async () => {
    if (busy() || email().trim() === "") return;
    const mine = ++request;
    setBusy(true);
    setErrorText("");
    setSuccess("");
    ui.setError("");
    try {
      await gatewayInvoke("request_reset_password", { input: { email: email().trim() } });
      if (current(mine)) {
        setEmail(email().trim());
        clearSecrets();
        setModeSignal("set-password");
      }
    } catch (e) {
      fail(mine, e, "Password reset failed");
    } finally {
      if (current(mine)) setBusy(false);
    }
  };

  const setNewPassword = async () => {
    if (busy()) return;
    setErrorText("");
    setSuccess("");
    if (code().trim() === "" || password() === "") {
      setErrorText("Enter your reset code and a new password.");
      return;
    }
    if (password() !== confirm()) {
      setErrorText("Passwords must match.");
      return;
    }
    const mine = ++request;
    setBusy(true);
    ui.setError("");
    const newPassword = password();
    let changed = false;
    try {
      await gatewayInvoke("set_password", { input: { new_password: newPassword, code: code().trim() } });
      changed = true;
      if (current(mine)) {
        setModeSignal("login");
        clearSecrets();
      }
      await gatewayInvoke("api_login", { input: { email: email().trim(), password: newPassword } });
    } catch (e) {
      if (changed && current(mine)) setSuccess("Your password has been updated. Sign in with your new password.");
      fail(mine, e, changed ? "Sign-in failed" : "Password change failed");
    } finally {
      if (current(mine)) {
        setPassword("");
        setConfirm("");
        setBusy(false);
      }
    }
  };

  const submit = (e: SubmitEvent) => {
    e.preventDefault();
    if (mode() === "login") void signIn();
    else if (mode() === "request-reset") void requestCode();
    else void setNewPassword();
  };

  const passwordField = (label: string, placeholder: string, autocomplete: string) => (
    <label class="login-field">
      <span>{label}</span>
      <span class="login-password">
        <input type={visible() ? "text" : "password"} aria-label={label} placeholder={placeholder} required
          autocomplete={autocomplete} disabled={busy()} value={password()} onInput={(e) => setPassword(e.currentTarget.value)} />
        <button type="button" class="login-eye" aria-label="Show or hide password" aria-pressed={visible()}
          onClick={() => setVisible(!visible())}><Icon name={visible() ? "eyeOff" : "eye"} /></button>
      </span>
    </label>
  );

  const title = () => (mode() === "login" ? "Welcome back" : mode() === "request-reset" ? "Forgot your password?" : "Set a new password");
  const lead = () =>
    mode() === "login" ? "Sign in to your creative workspace."
      : mode() === "request-reset" ? "Enter your account email and we’ll send you a reset code."
        : <>Check <b>{email()}</b> for your reset code, then choose a new password.</>;
  const submitLabel = () =>
    mode() === "login" ? (busy() ? "Signing in…" : "Sign in")
      : mode() === "request-reset" ? (busy() ? "Sending code…" : "Send reset code")
        : busy() ? "Updating password…" : "Set new password";

  return (
    <section class="login-card" aria-label={mode() === "login" ? "Sign in to QIRO" : "Reset your QIRO password"}>
      <Brand title={title()} lead={lead()} />
      <form class="login-form" aria-busy={busy()} onSubmit={submit}>
        <Show when={mode() !== "set-password"}>
          <label class="login-field">
            <span>Email</span>
            <input type="email" aria-label="Email" placeholder="you@example.com" autocomplete="username" autocapitalize="none"
              required disabled={busy()} value={email()} onInput={(e) => setEmail(e.currentTarget.value)} />
          </label>
        </Show>
        <Show when={mode() === "set-password"}>
          <label class="login-field">
            <span>Reset code</span>
            <input type="text" aria-label="Reset code" placeholder="Code from your email" autocomplete="one-time-code"
              autocapitalize="none" spellcheck={false} required disabled={busy()} value={code()}
              onInput={(e) => setCode(e.currentTarget.value)} />
          </label>
        </Show>
        <Show when={mode() === "login"}>{passwordField("Password", "Enter your password", "current-password")}</Show>
        <Show when={mode() === "set-password"}>
          {passwordField("New password", "Choose a new password", "new-password")}
          <label class="login-field">
            <span>Confirm password</span>
            <input type="password" aria-label="Confirm password" placeholder="Repeat your new password" autocomplete="new-password"
              required disabled={busy()} value={confirm()} onInput={(e) => setConfirm(e.currentTarget.value)} />
          </label>
        </Show>
        <button type="submit" class="button login-submit" disabled={busy()}>
          <Show when={busy()}><Spinner /></Show>
          {submitLabel()}
        </button>
      </form>
      <Show when={mode() === "login"} fallback={
        <button type="button" class="login-link" onClick={() => setMode("login")}>Back to sign in</button>
      }>
        <button type="button" class="login-link" disabled={busy()} onClick={() => setMode("request-reset")}>Forgot password?</button>
      </Show>
      <div class="login-feedback" aria-live="polite">
        <Show when={success()}><p class="login-success">{success()}</p></Show>
        <Show when={error()}><p class="login-error" role="alert">{error()}</p></Show>
      </div>
      <Show when={mode() === "set-password"}>
        <p class="login-note">No code in your inbox? Check spam or{" "}
          <button type="button" class="login-link" onClick={() => setMode("request-reset")}>send another code</button>.</p>
      </Show>
      <Show when={mode() === "login"}>
        <p class="login-note">Need an account?{" "}
          <button type="button" class="login-link" disabled={busy()} onClick={() => props.onRegister()}>Register for QIRO</button></p>
      </Show>
    </section>
  );
}
