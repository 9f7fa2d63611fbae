// "导出 CSV": downloads a table's CSV with the bearer token and the table's current filters.
import { useState } from 'react';
import { App, Button } from 'antd';
import { DownloadOutlined } from '@ant-design/icons';
import { http } from '../api/client';
import { blobErrorText, dispositionName } from '../lib/download';

export function ExportButton({ path, params, fallbackName, testId }) {
  const { message } = App.useApp();
  const [busy, setBusy] = useState(false);
  const download = async () => {
    setBusy(true);
    try {
      // No time limit: a large table takes as long as it takes to arrive.
      const res = await http.get(path, { params, responseType: 'blob', timeout: 0 });
      const url = URL.createObjectURL(res.data);
      const a = document.createElement('a');
      a.href = url;
      a.download = dispositionName(res.headers['content-disposition'], fallbackName);
      document.body.appendChild(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(url), 1000);
    } catch (err) {
      message.error(await blobErrorText(err, '导出失败'));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Button icon={<DownloadOutlined />} loading={busy} onClick={download} data-testid={testId}>
      导出 CSV
    </Button>
  );
}
