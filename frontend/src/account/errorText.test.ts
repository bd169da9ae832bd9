import { describe, expect, test } from "vitest";
import { ApiError } from "../foundation/apiError";
import { registerErrorText, signInErrorText } from "./errorText";

describe("sign-in error text", () => {
  test.each([
    [new ApiError("http", '{"detail":"Wrong password"}', 401), "Sign-in failed (HTTP 401): Wrong password"],
    [new ApiError("http", '"Invalid email or password"', 401), "Sign-in failed (HTTP 401): Invalid email or password"],
    [new ApiError("http", "{\"code\":7}", 400), "Sign-in failed (HTTP 400): The server returned an unexpected response."],
    [new ApiError("http", "<!DOCTYPE html><html><h1>Bad gateway</h1>", 502),
      "Sign-in failed (HTTP 502): The server returned a web page instead of an API response. Please contact support."],
    [new ApiError("network", "error sending request: connection refused"),
      "Sign-in failed: Could not reach the API. Check your connection and try again."],
    [new ApiError("json", "missing field `token`"), "Sign-in failed: The server returned an unexpected response. Please try again."],
    [new ApiError("boundary", ""), "Sign-in failed. Please try again."],
    [new ApiError("http", "  two\n\tlines  ", 500), "Sign-in failed (HTTP 500): two lines"],
    ['{"kind":"http","status":401,"message":"\\"nope\\""}', "Sign-in failed (HTTP 401): nope"],
  ])("%s", (failure, text) => {
    expect(signInErrorText(failure, "Sign-in failed")).toBe(text);
  });

  test("a long detail is cut to 300 characters; a stale failure shows nothing", () => {
    const text = signInErrorText(new ApiError("http", "x".repeat(1000), 500), "Password reset failed");
    expect(text).toBe(`Password reset failed (HTTP 500): ${"x".repeat(300)}`);
    expect(signInErrorText(new ApiError("stale", "old"), "Sign-in failed")).toBeNull();
  });

  test("registration texts", () => {
    expect(registerErrorText(new ApiError("http", "taken", 409), false)).toBe("Registration failed (HTTP 409): taken");
    expect(registerErrorText(new ApiError("network", " "), true)).toBe("Account created, but sign-in failed: Please try again.");
  });
});
