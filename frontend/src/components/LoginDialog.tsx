import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../lib/api";
import { FATAL_LOGIN_ERRORS, startLoginStream, type AuthEvent } from "../lib/eventStream";
import { settings, useServices, useSession } from "../services";
import { Modal } from "./Modal";

export const QR_LIFETIME_S = 120;
export const QR_REFRESH_AT_S = 15;

function safeLink(link: string | undefined): string | null {
  if (!link) return null;
  try {
    const url = new URL(link);
    return url.protocol === "javascript:" || url.protocol === "data:" ? null : url.toString();
  } catch {
    return null;
  }
}

// Sign-in by QR code: the code comes from the login event stream, which is restarted shortly
// before the code expires so that a fresh one replaces it.
export function LoginDialog() {
  const { session, fetchImpl } = useServices();
  const { reauthentication } = useSession();
  const [qr, setQr] = useState<string | null>(null);
  const [link, setLink] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [remaining, setRemaining] = useState(QR_LIFETIME_S);
  const [refreshing, setRefreshing] = useState(false);
  const [generation, setGeneration] = useState(0);
  const closeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const onEvent = useCallback(
    (event: AuthEvent, abort: () => void) => {
      if (event.qr_code) {
        setQr(event.qr_code);
        setRemaining(QR_LIFETIME_S);
        setRefreshing(false);
      }
      if (event.dynamic_link !== undefined) setLink(safeLink(event.dynamic_link));
      if (event.error) {
        setError(event.error);
        if (FATAL_LOGIN_ERRORS.has(event.error)) {
          abort();
          closeTimer.current = setTimeout(() => session.closeLogin(), 2000);
        }
      }
      if (event.token && event.email) {
        session.login({ token: event.token, email: event.email, image: event.image });
      }
    },
    [session],
  );

  useEffect(() => {
    const controller = new AbortController();
    const abort = () => controller.abort();
    startLoginStream(fetchImpl, (event) => onEvent(event, abort), controller.signal).catch((cause: unknown) => {
      if (!controller.signal.aborted) {
        setRefreshing(false);
        setError(errorText(cause, "Authentication failed. Please try again."));
      }
    });
    return abort;
  }, [fetchImpl, onEvent, generation]);

  useEffect(() => {
    if (qr === null) return;
    const timer = setInterval(() => setRemaining((r) => Math.max(0, r - 1)), 1000);
    return () => clearInterval(timer);
  }, [qr]);

  useEffect(() => {
    if (remaining === QR_REFRESH_AT_S && qr !== null && !refreshing) {
      setRefreshing(true);
      setGeneration((g) => g + 1);
    }
  }, [remaining, qr, refreshing]);

  useEffect(
    () => () => {
      if (closeTimer.current) clearTimeout(closeTimer.current);
    },
    [],
  );

  const title = reauthentication ? "Session Expired" : "Sign in with Developer App";
  const subtitle = reauthentication ? "Please authenticate again to continue" : "Scan the QR code below using your Developer App to sign in securely";
  return (
    <Modal title={title} subtitle={subtitle} onClose={() => session.closeLogin()}>
      <div className="qr-area">
        {qr === null ? (
          <div className="qr-placeholder">{error ? "" : "Loading QR code..."}</div>
        ) : (
          <img
            className="qr"
            src={`data:image/svg+xml;base64,${qr}`}
            alt="Login QR code"
            width={200}
            height={200}
            style={{ opacity: remaining === 0 ? 0.5 : 1 }}
          />
        )}
        {qr !== null && (
          <>
            <div className="progress" role="progressbar" aria-valuemin={0} aria-valuemax={QR_LIFETIME_S} aria-valuenow={remaining}>
              <div className="progress-bar" style={{ width: `${(remaining / QR_LIFETIME_S) * 100}%` }} />
            </div>
            <p className="muted">{refreshing ? "Refreshing QR code..." : `Code expires in ${remaining}s`}</p>
          </>
        )}
        {link && (
          <a className="muted" href={link}>
            Open in Developer App
          </a>
        )}
        {error && (
          <p className="error" role="alert">
            {error}
          </p>
        )}
      </div>
      {!reauthentication && (settings.appStoreUrl || settings.playStoreUrl) && (
        <div className="actions center">
          {settings.appStoreUrl && (
            <a className="button secondary" href={settings.appStoreUrl} target="_blank" rel="noreferrer">
              App Store
            </a>
          )}
          {settings.playStoreUrl && (
            <a className="button secondary" href={settings.playStoreUrl} target="_blank" rel="noreferrer">
              Google Play
            </a>
          )}
        </div>
      )}
    </Modal>
  );
}
