import { appConfigForm, appConfigProblem, emptyAppConfigValues, type AppConfigValues } from "./appConfig";

const values = (patch: Partial<AppConfigValues>): AppConfigValues => ({ ...emptyAppConfigValues(), ...patch });
const file = (text: string) => new Blob([text]);

describe("the combined configuration form", () => {
  it.each<[string, Partial<AppConfigValues>, string | null]>([
    ["nothing filled", {}, "Fill in at least one configuration"],
    ["only the production flag", { iosProduction: true }, "Fill in at least one configuration"],
    ["a bad Android package", { androidPackageName: "shop" }, "Please enter a valid Android package name"],
    ["a bad iOS package", { iosPackageName: "1com.x" }, "Please enter a valid package name (e.g., com.example.app)"],
    ["an Android push without its file", { androidProjectId: "p-1" }, "Credential file is required"],
    ["an Android push file without project", { androidCredentialFile: file("{}") }, "Project ID is required"],
    ["an iOS push without password", { iosBundleId: "com.x.y", iosP12File: file("p12") }, "P12 password is required"],
    ["an iOS push without file", { iosBundleId: "com.x.y", iosP12Password: "pw" }, "P12 certificate file is required"],
    ["an iOS push without bundle", { iosP12Password: "pw" }, "Please enter a valid bundle ID (e.g., com.example.app)"],
    ["one integrity part", { iosPackageName: "com.x.y" }, null],
    [
      "all four parts",
      {
        androidPackageName: "com.x.a",
        iosPackageName: "com.x.i",
        androidProjectId: "p-1",
        androidCredentialFile: file("{}"),
        iosBundleId: "com.x.b",
        iosP12Password: "pw",
        iosP12File: file("p12"),
      },
      null,
    ],
  ])("%s", (_name, patch, problem) => {
    expect(appConfigProblem(values(patch))).toBe(problem);
  });

  it("sends the parts given in one record, with the push files beside it", async () => {
    const form = appConfigForm(
      values({
        androidPackageName: " com.x.a ",
        androidProjectId: "p-1",
        androidCredentialFile: file('{"type":"service_account"}'),
        iosBundleId: "com.x.b",
        iosP12Password: " pw ",
        iosProduction: true,
        iosP12File: file("p12"),
      }),
    );
    expect(JSON.parse(form.get("config") as string)).toEqual({
      androidIntegrity: { packageName: "com.x.a" },
      androidPush: { projectId: "p-1" },
      iosPush: { bundleId: "com.x.b", p12Password: " pw ", production: true },
    });
    expect(await (form.get("androidCredentialFile") as Blob).text()).toBe('{"type":"service_account"}');
    expect(await (form.get("iosP12File") as Blob).text()).toBe("p12");

    const integrityOnly = appConfigForm(values({ iosPackageName: "com.x.i", iosProduction: true }));
    expect(JSON.parse(integrityOnly.get("config") as string)).toEqual({ iosIntegrity: { packageName: "com.x.i" } });
    expect([...integrityOnly.keys()]).toEqual(["config"]);
  });
});
