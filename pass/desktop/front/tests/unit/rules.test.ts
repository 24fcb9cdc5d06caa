import { describe, expect, it } from 'vitest';
import { code_digits, group_code, qr_image_src, sort_devices } from '../../src/ui/engine';
import { check_new_password, join_path } from '../../src/ui/welcome';
import { autolock_choices, folder_problem_key } from '../../src/ui/settings';
import { blank_item, prepare_item } from '../../src/ui/editor';
import { health_label } from '../../src/ui/tools';

describe('screen rules', () => {
  it.each([
    ['1234-5678', '12345678'],
    ['1234 5678', '12345678'],
    [' 12a34 ', '1234'],
  ])('pairing code %j is sent as %j', (typed, sent) => {
    expect(code_digits(typed)).toBe(sent);
  });

  it('shows a code as four digits, a space and the rest', () => {
    expect(group_code('12345678')).toBe('1234 5678');
    expect(group_code('123')).toBe('123');
  });

  it('turns the QR picture into an image address, never markup', () => {
    const src = qr_image_src('<svg xmlns="http://www.w3.org/2000/svg">é</svg>');
    expect(src.startsWith('data:image/svg+xml;base64,')).toBe(true);
    expect(Buffer.from(src.split(',')[1], 'base64').toString('utf8')).toBe('<svg xmlns="http://www.w3.org/2000/svg">é</svg>');
  });

  it('lists this device first, then by name', () => {
    const d = sort_devices([{ name: 'b' }, { name: 'z', this: true }, { name: 'a' }]);
    expect(d.map((x) => x.name)).toEqual(['z', 'a', 'b']);
  });

  it.each([
    ['123456789', '123456789', 'create_min_length'],
    ['1234567890', '1234567891', 'passwords_dont_match'],
    ['1234567890', '1234567890', null],
  ])('new password %j / %j gives %j', (pw, confirm, want) => {
    expect(check_new_password(pw, confirm)).toBe(want);
  });

  it.each([
    ['/home/u/Sync/', '/home/u/Sync/zupass-vault.zupass'],
    ['/home/u/Sync', '/home/u/Sync/zupass-vault.zupass'],
    ['C:\\Users\\u\\Sync\\', 'C:\\Users\\u\\Sync\\zupass-vault.zupass'],
  ])('the phone folder %j holds %j', (folder, path) => {
    expect(join_path(folder)).toBe(path);
  });

  it.each([
    [5, [1, 5, 15, 60]],
    [30, [1, 5, 15, 30, 60]],
    [0, [1, 5, 15, 60, 0]],
    [120, [1, 5, 15, 60, 120]],
  ])('auto-lock %d offers %j', (current, want) => {
    expect(autolock_choices(current)).toEqual(want);
  });

  it.each([
    ['not_a_folder', 'sync_unreachable'],
    ['{"kind":"unreachable","detail":"x"}', 'sync_unreachable'],
    ['{"kind":"newerVersion"}', 'sync_newer'],
    ['{"kind":"damaged"}', 'sync_damaged'],
    ['{"kind":"differentVault","vault_id":"v"}', 'sync_different'],
    ['io: disk full', null],
  ])('folder problem %j shows %j', (err, key) => {
    expect(folder_problem_key(err)).toBe(key);
  });

  it('a new item starts blank with the folder of the filter', () => {
    const login = blank_item('login', 'folder:f1');
    expect(login).toMatchObject({ id: '', type: 'login', name: '', folderId: 'f1', favorite: false, icon: null, fields: [], passwordHistory: [], created: 0 });
    expect(login.login).toEqual({ username: '', password: '', uris: [''], totp: '' });
    expect(blank_item('wifi', 'all')).toMatchObject({ folderId: null, wifi: { ssid: '', password: '', security: 'WPA', hidden: false } });
    expect(Object.keys(blank_item('identity', 'all').identity)).toHaveLength(16);
    expect(blank_item('note', 'all').login).toBeUndefined();
  });

  it('saving trims websites and drops empty rows and empty custom fields', () => {
    const item = blank_item('login', 'all');
    item.login.uris = ['  https://a.example  ', '', '   '];
    item.fields = [{ name: '', value: '', kind: 'text' }, { name: 'k', value: '', kind: 'hidden' }];
    const out = prepare_item(item);
    expect(out.login.uris).toEqual(['https://a.example']);
    expect(out.fields).toEqual([{ name: 'k', value: '', kind: 'hidden' }]);
    expect(item.login.uris).toHaveLength(3);
  });

  it.each([
    [100, 'sec_score_good'],
    [80, 'sec_score_good'],
    [79, 'sec_score_ok'],
    [50, 'sec_score_ok'],
    [49, 'sec_score_bad'],
  ])('a health score of %d reads %s', (score, key) => {
    expect(health_label(score)).toBe(key);
  });
});
