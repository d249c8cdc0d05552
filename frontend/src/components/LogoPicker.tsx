import { useState } from "react";
import { loadLogo } from "../lib/logo";

// "Default logo" or a custom one of at most 100 KB and 240x80 pixels, sent as a data URL.
export function LogoPicker({ value, onChange }: { value: string | null; onChange: (dataUrl: string | null) => void }) {
  const [custom, setCustom] = useState(value !== null);
  const [error, setError] = useState<string | null>(null);
  return (
    <fieldset className="logo-picker">
      <legend>Logo</legend>
      <label className="radio">
        <input
          type="radio"
          name="logo-kind"
          checked={!custom}
          onChange={() => {
            setCustom(false);
            setError(null);
            onChange(null);
          }}
        />
        Default logo
      </label>
      <label className="radio">
        <input type="radio" name="logo-kind" checked={custom} onChange={() => setCustom(true)} />
        Custom logo
      </label>
      {custom && (
        <div>
          <input
            type="file"
            accept="image/*"
            aria-label="Logo file"
            onChange={async (event) => {
              const file = event.target.files?.[0];
              if (!file) return;
              const result = await loadLogo(file);
              if ("error" in result) {
                setError(result.error);
                onChange(null);
              } else {
                setError(null);
                onChange(result.dataUrl);
              }
            }}
          />
          <p className="muted small">PNG, JPG or SVG, at most 100KB and 240x80 pixels.</p>
          {value && <img className="logo-preview" src={value} alt="Logo preview" />}
          {error && (
            <p className="error" role="alert">
              {error}
            </p>
          )}
        </div>
      )}
    </fieldset>
  );
}
